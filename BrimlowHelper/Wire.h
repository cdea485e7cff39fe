// The shell's command codes on the wire and the field ranges every packet keeps to.
//
//   if (auto in = Wire::inFromByte(byte)) handle(*in, payload);
//   if (!Wire::fitsU32(t)) refuse();
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

namespace brimlow::Wire {

enum class In : uint8_t {
  ping = 1,
  stop = 2,
  pause = 3,
  resume = 4,
  open = 5,
  start = 6,
  switchMicrophone = 7,
  quit = 8,
  transcribed = 9,
};

// Any byte outside 1...9 names no command.
std::optional<In> inFromByte(uint8_t byte);

using Bytes = std::vector<uint8_t>;

inline constexpr int64_t kU32Max = std::numeric_limits<uint32_t>::max();
inline constexpr int64_t kU16Max = std::numeric_limits<uint16_t>::max();
inline constexpr int64_t kU8Max = std::numeric_limits<uint8_t>::max();

inline bool fitsU32(int64_t value) {
  return value >= 0 && value <= kU32Max;
}
inline bool fitsU8(int64_t value) {
  return value >= 0 && value <= kU8Max;
}

}  // namespace brimlow::Wire
