// A position or length on an analyzer's audio time line, kept as a fraction (value/timescale)
// so that a sample position survives the trip through seconds without losing a sample.
//
//   speech::MediaTime end{48000, 16000};          // 3 s at 16 kHz
//   double s = end.seconds();                      // 3.0
//   int64_t p = end.samples(16000);                // 48000, exact when the scales agree
#pragma once

#include <cstdint>

namespace brimlow::speech {

struct MediaTime {
  int64_t value = 0;
  int32_t timescale = 1;

  double seconds() const { return timescale > 0 ? double(value) / timescale : 0.0; }
  // The position at `rate`, cut toward zero; exact when `rate` is the timescale.
  int64_t samples(int64_t rate) const;
  static MediaTime fromSeconds(double seconds, int32_t timescale);

  friend bool operator==(const MediaTime&, const MediaTime&) = default;
};

struct TimeRange {
  MediaTime start;
  MediaTime duration;

  MediaTime end() const;
  friend bool operator==(const TimeRange&, const TimeRange&) = default;
};

}  // namespace brimlow::speech
