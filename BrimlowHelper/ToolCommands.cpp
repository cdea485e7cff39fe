/*
 * Answers three one-shot commands by looking up the facts, turning them into text and writing that
 * text to standard output in one piece. The formatting functions work from their arguments alone,
 * apart from the lookups.
 */
#include "BrimlowHelper/ToolCommands.h"

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "BLCapture/Audio/AudioInputs.h"
#include "BLCapture/Audio/Permissions.h"
#include "BrimlowHelper/WholeWrite.h"
#include "Platform/Clock/Clock.h"

namespace brimlow::ToolCommands {
namespace {

// A process on Linux has no bundle identifier.
constexpr std::string_view kBundleId = "none";

}  // namespace

int inputs() {
  std::optional<AudioInput> preferred = AudioInputs::preferred(std::nullopt);
  writeWhole(STDOUT_FILENO, inputsJSON(AudioInputs::all(), preferred) + "\n");
  return 0;
}

int permissions() {
  writeWhole(STDOUT_FILENO,
             permissionsText(kBundleId, Permissions::microphoneStatus(), Clock::rawNanos()));
  return 0;
}

int clock() {
  writeWhole(STDOUT_FILENO, std::to_string(Clock::rawNanos()) + "\n");
  return 0;
}

std::string inputsJSON(const std::vector<AudioInput>& inputs,
                       const std::optional<AudioInput>& preferred) {
  // An explicit array, so that no inputs print as "[]" and not as "null".
  nlohmann::json rows = nlohmann::json::array();
  for (const AudioInput& input : inputs) {
    // Inputs are matched by uid. Without a preferred input, "automatic" is false in every row.
    rows.push_back({{"id", input.uid},
                    {"label", input.name},
                    {"silenced", input.silenced()},
                    {"isDefault", input.isSystemDefault},
                    {"automatic", preferred && preferred->uid == input.uid}});
  }
  // Device names may hold bytes that are not UTF-8; "replace" puts U+FFFD there, where the default
  // handler would throw.
  return rows.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string permissionsText(std::string_view bundleId, std::string_view microphone,
                            uint64_t clockNanos) {
  return "bundle id: " + std::string(bundleId) + "\nmicrophone: " + std::string(microphone) +
         "\nclock ns: " + std::to_string(clockNanos) + "\n";
}

}  // namespace brimlow::ToolCommands
