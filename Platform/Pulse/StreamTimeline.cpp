/*
 * Keeps an anchor time and a count of frames since it, and derives each chunk's time from the two.
 * The first nonzero measurement sets the anchor; later ones nudge it or, when too far off, replace
 * it.
 */
#include "Platform/Pulse/StreamTimeline.h"

#include <algorithm>
#include <cstdlib>

namespace brimlow {

int64_t StreamTimeline::timeAfter(uint64_t frames) const {
  // Whole seconds apart from the rest: frames × 1e9 alone overflows after four days at 48 kHz.
  const uint64_t seconds = frames / rate_;
  const uint64_t rest = frames % rate_;
  return anchor_ + int64_t(seconds * 1'000'000'000ull + rest * 1'000'000'000ull / rate_);
}

uint64_t StreamTimeline::stamp(uint64_t measured, uint64_t frames) {
  if (rate_ == 0) return measured;
  if (!anchored_) {
    if (measured == 0) return 0;
    anchored_ = true;
    anchor_ = int64_t(measured);
    sinceAnchor_ = frames;
    return measured;
  }
  int64_t expected = timeAfter(sinceAnchor_);
  if (measured != 0) {
    const int64_t error = int64_t(measured) - expected;
    if (std::llabs(error) > kLargestWander) {
      anchor_ = int64_t(measured);
      sinceAnchor_ = 0;
      expected = anchor_;
    } else {
      // 480 frames at 48000 Hz allow 3000 ns either way, so an error of 1 ms moves this chunk by
      // only 3 µs.
      const auto most = int64_t(kSlew * double(frames) * 1e9 / double(rate_));
      const int64_t correction = std::clamp(error, -most, most);
      anchor_ += correction;
      expected += correction;
    }
  }
  sinceAnchor_ += frames;
  return uint64_t(std::max<int64_t>(expected, 1));
}

}  // namespace brimlow
