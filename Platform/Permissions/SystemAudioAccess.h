// Whether this process may record the computer's sound, and asking the user for it. Linux has
// no such permission: system() always answers granted. Tests use fakes for the other answers.
// loaded() is the hold the access command reads through: absent when there is nothing to
// record at all, because the sound server does not answer or its default output has no monitor.
//
//   if (SystemAudioAccess::system().preflight() == SystemAudioAccess::granted) { ... }
//   SystemAudioAccess* access = SystemAudioAccess::loaded();   // null: "unknown"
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
  // Asks the sound server once per process, on first use; the answer stands from then on.
  static SystemAudioAccess* loaded();
};

}  // namespace brimlow
