/*
 * Converts the capture mode between its command-line word, its byte and the enum; unknown words
 * and bytes come back empty.
 */
#include "BrimlowHelper/CaptureMode.h"

namespace brimlow::CaptureCommand {

std::optional<Mode> parseMode(std::string_view text) {
  if (text == "audio") return Mode::audio;
  if (text == "text") return Mode::text;
  if (text == "text-keep") return Mode::textKeepAudio;
  return std::nullopt;
}

std::optional<Mode> modeFromByte(uint8_t byte) {
  // The highest mode is 2, so byte 3 is turned away before the cast.
  if (byte > static_cast<uint8_t>(Mode::textKeepAudio)) return std::nullopt;
  return static_cast<Mode>(byte);
}

std::string_view modeText(Mode mode) {
  switch (mode) {
    case Mode::audio:
      return "audio";
    case Mode::text:
      return "text";
    case Mode::textKeepAudio:
      return "text-keep";
  }
  return "audio";
}

}  // namespace brimlow::CaptureCommand
