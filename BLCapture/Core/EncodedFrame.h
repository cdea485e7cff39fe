// One raw Opus packet of a channel with its sequence number and capture time (ms).
#pragma once

#include <cstdint>
#include <vector>

namespace brimlow {

struct EncodedFrame {
  int64_t channel = 0;
  int64_t seq = 0;
  std::vector<uint8_t> packet;
  int64_t t = 0;

  bool operator==(const EncodedFrame&) const = default;
};

}  // namespace brimlow
