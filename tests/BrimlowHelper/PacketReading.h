// Test helpers that take the helper's outgoing byte stream apart again.
//
//   auto packets = splitFrames(bytes);      // every whole frame, in order
//   LittleEndian in(packets[0].payload);
//   uint64_t clock = in.u64();
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimlow::testing {

struct Packet {
  uint8_t kind = 0;  // the code byte less one
  std::vector<uint8_t> payload;
};

class LittleEndian {
 public:
  explicit LittleEndian(std::span<const uint8_t> bytes) : bytes_(bytes) {}

  uint8_t u8() { return static_cast<uint8_t>(take(1)); }
  uint16_t u16() { return static_cast<uint16_t>(take(2)); }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
  float f32() { return std::bit_cast<float>(u32()); }
  double f64() { return std::bit_cast<double>(u64()); }
  std::string rest() {
    std::string text(bytes_.begin() + offset_, bytes_.end());
    offset_ = bytes_.size();
    return text;
  }
  std::vector<uint8_t> bytes(size_t count) {
    need(count);
    std::vector<uint8_t> out(bytes_.begin() + offset_, bytes_.begin() + offset_ + count);
    offset_ += count;
    return out;
  }
  size_t left() const { return bytes_.size() - offset_; }

 private:
  void need(size_t count) const {
    if (offset_ + count > bytes_.size()) throw std::out_of_range("packet too short");
  }
  uint64_t take(int width) {
    need(width);
    uint64_t value = 0;
    for (int i = 0; i < width; ++i) value |= uint64_t{bytes_[offset_ + i]} << (8 * i);
    offset_ += width;
    return value;
  }

  std::span<const uint8_t> bytes_;
  size_t offset_ = 0;
};

// Whole frames only; a trailing partial frame is left out and reported through `rest`.
inline std::vector<Packet> splitFrames(std::span<const uint8_t> bytes, size_t* rest = nullptr) {
  std::vector<Packet> packets;
  size_t offset = 0;
  while (bytes.size() - offset >= 5) {
    LittleEndian header(bytes.subspan(offset, 4));
    uint64_t length = header.u32();
    if (length == 0 || bytes.size() - offset - 4 < length) break;
    const uint8_t* start = bytes.data() + offset + 5;
    packets.push_back({static_cast<uint8_t>(bytes[offset + 4] - 1),
                       std::vector<uint8_t>(start, start + length - 1)});
    offset += 4 + length;
  }
  if (rest) *rest = bytes.size() - offset;
  return packets;
}

}  // namespace brimlow::testing
