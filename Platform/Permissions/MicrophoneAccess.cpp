#include "Platform/Permissions/MicrophoneAccess.h"

namespace brimlow {

namespace {

// Linux asks no one before a process records.
class AlwaysAuthorized : public MicrophoneAccess {
 public:
  int status() override { return authorized; }
  void requestAccess(std::function<void(bool)> completion) override { completion(true); }
};

}  // namespace

MicrophoneAccess& MicrophoneAccess::system() {
  static AlwaysAuthorized access;
  return access;
}

}  // namespace brimlow
