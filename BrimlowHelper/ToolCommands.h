// The small tools that answer at once on standard output: the audio inputs as JSON, the
// permissions and the packet clock. Each returns its exit code.
//
//   return ToolCommands::clock();      // "123456789\n"
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace brimlow::ToolCommands {

int inputs();
int permissions();
int clock();

// The three lines "permissions" prints.
std::string permissionsText(std::string_view bundleId, std::string_view microphone,
                            uint64_t clockNanos);

}  // namespace brimlow::ToolCommands
