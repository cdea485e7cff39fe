#include "Platform/Pulse/StreamTimeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace brimlow {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint64_t kFrames = 319;  // what the rig's null sinks post at a time
constexpr double kStart = 1000.0;  // seconds of host time at the stream's first sample

struct Chunk {
  double truth;     // seconds: when the chunk's first sample was captured
  double measured;  // seconds: what the server's latency says
  double stamped;   // seconds: what the timeline answers
  double line;      // seconds: where a line that only counts samples puts the chunk
};

// A stream of `seconds` whose sample clock runs `ppm` fast against the host clock, and whose
// measured times are off by `error(t)` at t seconds into the stream.
std::vector<Chunk> run(double seconds, double ppm, const std::function<double(double)>& error) {
  StreamTimeline timeline(kRate);
  std::vector<Chunk> chunks;
  uint64_t frames = 0;
  while (double(frames) / kRate < seconds) {
    const double elapsed = double(frames) / kRate / (1 + ppm * 1e-6);
    Chunk chunk;
    chunk.truth = kStart + elapsed;
    chunk.measured = chunk.truth + error(elapsed);
    chunk.stamped = double(timeline.stamp(uint64_t(chunk.measured * 1e9), kFrames)) * 1e-9;
    chunk.line = chunks.empty() ? chunk.stamped : chunks.front().stamped + double(frames) / kRate;
    chunks.push_back(chunk);
    frames += kFrames;
  }
  return chunks;
}

double most(const std::vector<Chunk>& chunks, const std::function<double(const Chunk&)>& of) {
  double largest = 0;
  for (const Chunk& chunk : chunks) largest = std::max(largest, std::fabs(of(chunk)));
  return largest;
}

// A small wobble on every reading, as the reading thread's scheduling gives.
double jitter(double t) {
  return 0.0003 * std::sin(t * 977.0);
}

TEST(StreamTimeline, TheServersWanderingLatencyNeverReachesTheChunksTimes) {
  // 18 ms early over the first 4 s, back by 12 s, as a remapped source on a busy rig showed.
  auto wander = [](double t) {
    const double shape = t < 4 ? t / 4 : std::max(0.0, 1 - (t - 4) / 8);
    return 0.004 - 0.018 * shape + jitter(t);
  };
  std::vector<Chunk> chunks = run(30, 0, wander);

  // Taken as they come, the measured times part from the samples' count by more than the
  // 10 ms the echo canceller lets pass before it pads or cuts its time line.
  const double first = chunks.front().measured;
  double measuredApart = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    measuredApart = std::max(measuredApart,
                             std::fabs(chunks[i].measured - (first + double(i * kFrames) / kRate)));
  }
  ASSERT_GT(measuredApart, 0.015);
  // The stamps stay on the sample clock, within a few ms of the truth they started from.
  EXPECT_LT(most(chunks, [](const Chunk& c) { return c.stamped - c.line; }), 0.004);
  EXPECT_LT(most(chunks, [](const Chunk& c) { return c.stamped - c.truth; }), 0.0045);
  // And drift back to the server's time once its latency has settled.
  EXPECT_LT(std::fabs(chunks.back().stamped - chunks.back().truth - 0.004), 0.0015);
}

TEST(StreamTimeline, FollowsASampleClockThatRunsApartFromTheHostClock) {
  for (double ppm : {-250.0, 150.0}) {
    std::vector<Chunk> chunks = run(60, ppm, jitter);
    EXPECT_LT(most(chunks, [](const Chunk& c) { return c.stamped - c.truth; }), 0.0005) << ppm;
    // Over a minute the two clocks part by several ms: the stamps went with the host's.
    EXPECT_GT(std::fabs(chunks.back().stamped - chunks.back().line), 0.007) << ppm;
  }
}

TEST(StreamTimeline, AudioTheServerLostMovesTheTimesOn) {
  // 120 ms went missing 5 s in: the samples after it were captured that much later.
  std::vector<Chunk> chunks = run(10, 0, [](double t) { return t < 5 ? 0.0 : 0.120; });
  for (const Chunk& chunk : chunks) {
    ASSERT_NEAR(chunk.stamped, chunk.measured, 1e-6) << chunk.truth - kStart;
  }
}

TEST(StreamTimeline, UnknownTimes) {
  StreamTimeline timeline(kRate);
  // Nothing before the first timing update.
  EXPECT_EQ(timeline.stamp(0, 480), 0u);
  EXPECT_EQ(timeline.stamp(0, 480), 0u);
  // The first known time starts the line; an unknown one later goes on from where it ended.
  EXPECT_EQ(timeline.stamp(5'000'000'000, 480), 5'000'000'000u);
  EXPECT_EQ(timeline.stamp(0, 480), 5'010'000'000u);
  EXPECT_EQ(timeline.stamp(5'020'000'000, 480), 5'020'000'000u);
}

}  // namespace
}  // namespace brimlow
