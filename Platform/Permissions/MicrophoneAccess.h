// Whether this process may record the microphone, and asking the user for it. Linux has no
// such permission: system() always answers authorized. Tests use fakes for the other answers.
//
//   MicrophoneAccess& access = MicrophoneAccess::system();
//   if (access.status() == MicrophoneAccess::notDetermined)
//     access.requestAccess([](bool granted) { ... });
#pragma once

#include <functional>

namespace brimlow {

class MicrophoneAccess {
 public:
  // The platform's authorization numbers; anything else is unknown.
  enum Status : int { notDetermined = 0, restricted = 1, denied = 2, authorized = 3 };

  virtual ~MicrophoneAccess() = default;
  virtual int status() = 0;
  // The completion may run on any thread, once.
  virtual void requestAccess(std::function<void(bool granted)> completion) = 0;

  static MicrophoneAccess& system();
};

}  // namespace brimlow
