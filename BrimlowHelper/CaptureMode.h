// What a capture run sends: Opus audio, transcribed text, or both. The raw value is the mode
// byte of the started packet.
//
//   auto mode = CaptureCommand::parseMode("text-keep");   // Mode::textKeepAudio
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brimlow::CaptureCommand {

enum class Mode : uint8_t { audio = 0, text = 1, textKeepAudio = 2 };

// "audio", "text" or "text-keep", compared exactly.
std::optional<Mode> parseMode(std::string_view text);
std::optional<Mode> modeFromByte(uint8_t byte);
std::string_view modeText(Mode mode);

}  // namespace brimlow::CaptureCommand
