/*
 * Gives a fixed yes to the question whether the computer's sound may be recorded, and lets
 * loaded() hand that answer out only after a short-lived server connection has found a default
 * sink with a monitor source.
 */
#include "Platform/Permissions/SystemAudioAccess.h"

#include "Platform/Pulse/PulseConnection.h"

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

SystemAudioAccess* SystemAudioAccess::loaded() {
  // Callers that arrive during the first probe wait for it, and a null is kept just like a
  // success.
  static SystemAudioAccess* const access = []() -> SystemAudioAccess* {
    int32_t status = 0;
    auto connection = PulseConnection::open("BrimlowHelper access", &status);
    if (!connection) return nullptr;
    auto server = connection->serverInfo();
    if (!server || server->defaultSinkName.empty()) return nullptr;
    auto sink = connection->sink(server->defaultSinkName);
    if (!sink || sink->monitorSourceName.empty()) return nullptr;
    return &system();
  }();
  return access;
}

}  // namespace brimlow
