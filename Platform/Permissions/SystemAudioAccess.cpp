#include "Platform/Permissions/SystemAudioAccess.h"

namespace brimlow {

namespace {

// Linux asks no one before a process records the computer's sound.
class AlwaysGranted : public SystemAudioAccess {
 public:
  int preflight() override { return granted; }
  void request(std::function<void(bool)> completion) override { completion(true); }
};

}  // namespace

SystemAudioAccess& SystemAudioAccess::system() {
  static AlwaysGranted access;
  return access;
}

}  // namespace brimlow
