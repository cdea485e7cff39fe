// The small tools that answer at once on standard output: the audio inputs as JSON, the
// permissions and the packet clock. Each returns its exit code.
//
//   return ToolCommands::clock();      // "123456789\n"
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BLCapture/Audio/AudioInput.h"

namespace brimlow::ToolCommands {

int inputs();
int permissions();
int clock();

// The inputs as one compact JSON array: id, label, silenced, isDefault and automatic (the input
// a capture run takes when the shell names none).
std::string inputsJSON(const std::vector<AudioInput>& inputs,
                       const std::optional<AudioInput>& preferred);

// The three lines "permissions" prints.
std::string permissionsText(std::string_view bundleId, std::string_view microphone,
                            uint64_t clockNanos);

}  // namespace brimlow::ToolCommands
