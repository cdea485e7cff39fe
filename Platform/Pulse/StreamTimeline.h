// Host times for a record stream's chunks, kept on the stream's own sample clock. The time a
// chunk's first sample was captured, read as "now minus the stream's latency", wanders by 10
// to 20 ms over a stream's first seconds while libpulse's interpolation learns the server's
// clock (a remapped source on a busy machine showed -18 ms within 4 s, settling after about
// 12 s). Taken chunk by chunk, that wander opens gaps and overlaps between chunks which the
// echo canceller's time line fills with zeros or cuts away. So each chunk starts where the one
// before it ended, moved towards what the server says by at most kSlew, enough to follow two
// clocks that run apart; when the two part by more than kLargestWander (audio the server lost),
// the server's time is taken as it is.
//
//   StreamTimeline timeline(48000);
//   uint64_t hostTime = timeline.stamp(Clock::hostTime() - latency, frames);  // per chunk
#pragma once

#include <cstdint>

namespace brimlow {

class StreamTimeline {
 public:
  // Largest correction per second of audio: 300 ppm, past what two sound cards' clocks disagree
  // by (the rig's null sinks run 120 ppm apart from the host clock).
  static constexpr double kSlew = 0.0003;
  static constexpr int64_t kLargestWander = 50'000'000;  // ns

  explicit StreamTimeline(uint32_t sampleRate) : rate_(sampleRate) {}

  // `measured` is the host time of the chunk's first sample by the server (0: not known yet);
  // `frames` how many frames the chunk holds. Answers the chunk's host time, 0 until the
  // server has given a time once.
  uint64_t stamp(uint64_t measured, uint64_t frames);

 private:
  // The host time `frames` after the anchor; the anchor and the count are kept apart so that
  // rounding never adds up.
  int64_t timeAfter(uint64_t frames) const;

  uint32_t rate_;
  bool anchored_ = false;
  int64_t anchor_ = 0;
  uint64_t sinceAnchor_ = 0;
};

}  // namespace brimlow
