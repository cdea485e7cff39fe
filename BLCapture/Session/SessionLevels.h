// How a session reads its channels' levels: the meter value of an RMS, and whether the other
// side has gone on talking while the user paused the capture.
//
//   float meter = meterValue(rms);        // -50 dBFS and below 0, -14 dBFS and above 1
//   PausedTalk talk;
//   if (talk.note(clock->now(), meter)) warnUser();
#pragma once

#include <chrono>
#include <optional>

namespace brimlow {

float meterValue(float rms);

// Loud readings (meter 0.3 or more) that go on for 8 s with no gap over 3 s count as talk, for as
// long as the latest loud reading is at most 3 s old.
struct PausedTalk {
  static constexpr float kLoud = 0.3f;
  static constexpr std::chrono::seconds kGap{3};
  static constexpr std::chrono::seconds kTalk{8};

  std::optional<std::chrono::nanoseconds> start;  // of the current spell of loud readings
  std::optional<std::chrono::nanoseconds> last;   // the latest loud reading

  // `now` on the continuous clock; answers whether the other side is talking.
  bool note(std::chrono::nanoseconds now, float level);
};

}  // namespace brimlow
