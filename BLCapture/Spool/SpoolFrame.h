// One frame a spool holds: an encoded audio frame, or a text spool's stored line, with its
// channel, sequence number and capture time (ms). Carries what an EncodedFrame carries.
//
//   spool->append(SpoolFrame{0, 41, 2460, packet});
#pragma once

#include <cstdint>
#include <vector>

namespace brimlow {

using SpoolBytes = std::vector<uint8_t>;

struct SpoolFrame {
  int64_t channel = 0;
  int64_t seq = 0;
  int64_t t = 0;
  SpoolBytes packet;

  bool operator==(const SpoolFrame&) const = default;
};

}  // namespace brimlow
