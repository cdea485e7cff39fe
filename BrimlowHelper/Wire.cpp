/*
 * Checks a command byte against the enum's first and last codes, which relies on the codes having
 * no gaps.
 */
#include "BrimlowHelper/Wire.h"

namespace brimlow::Wire {

std::optional<In> inFromByte(uint8_t byte) {
  if (byte < static_cast<uint8_t>(In::ping) || byte > static_cast<uint8_t>(In::transcribed)) {
    return std::nullopt;
  }
  return static_cast<In>(byte);
}

}  // namespace brimlow::Wire
