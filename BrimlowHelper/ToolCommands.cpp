#include "BrimlowHelper/ToolCommands.h"

#include <unistd.h>

#include "BrimlowHelper/WholeWrite.h"
#include "Platform/Clock/Clock.h"

namespace brimlow::ToolCommands {
namespace {

// A process on Linux has no bundle identifier.
constexpr std::string_view kBundleId = "none";

// Stands in for the permissions layer until it lands (to be replaced by it): Linux has no
// microphone permission, so the answer is always this.
std::string microphoneStatus() {
  return "authorized";
}

// Stands in for the audio input list until it lands (to be replaced by it).
std::string inputsLine() {
  return "[]";
}

}  // namespace

int inputs() {
  writeWhole(STDOUT_FILENO, inputsLine() + "\n");
  return 0;
}

int permissions() {
  writeWhole(STDOUT_FILENO, permissionsText(kBundleId, microphoneStatus(), Clock::rawNanos()));
  return 0;
}

int clock() {
  writeWhole(STDOUT_FILENO, std::to_string(Clock::rawNanos()) + "\n");
  return 0;
}

std::string permissionsText(std::string_view bundleId, std::string_view microphone,
                            uint64_t clockNanos) {
  return "bundle id: " + std::string(bundleId) + "\nmicrophone: " + std::string(microphone) +
         "\nclock ns: " + std::to_string(clockNanos) + "\n";
}

}  // namespace brimlow::ToolCommands
