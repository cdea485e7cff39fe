// Whether this process may record the computer's sound, and asking the user for it. Linux has
// no such permission: system() always answers granted. Tests use fakes for the other answers.
//
//   if (SystemAudioAccess::system().preflight() == SystemAudioAccess::granted) { ... }
#pragma once

#include <functional>

namespace brimlow {

class SystemAudioAccess {
 public:
  // The platform's preflight numbers; anything else is undetermined.
  enum Preflight : int { granted = 0, denied = 1 };

  virtual ~SystemAudioAccess() = default;
  virtual int preflight() = 0;
  // The completion may run on any thread, once.
  virtual void request(std::function<void(bool granted)> completion) = 0;

  static SystemAudioAccess& system();
};

}  // namespace brimlow
