/*
 * Tests the sources that stand in for a microphone, and the pacer that tells them which 20 ms
 * blocks are due. Most source tests use a clock moved by hand and a run loop drained on the test's
 * thread, so a test starts a source, advances time, and then reads the recorded blocks without
 * waiting. The expected sample values follow from each sample's position in the stream, which
 * exposes gaps, repeats and wrong restarts. The last test uses the real ticker and its thread
 * instead, and therefore needs a lock and a promise.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <future>
#include <mutex>
#include <numbers>
#include <numeric>

#include "BLCapture/Audio/BlockPacer.h"
#include "BLCapture/Core/CaptureError.h"
#include "BrimlowHelper/LoopingFileSource.h"
#include "BrimlowHelper/SyntheticSource.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Runtime/RunLoop.h"
#include "Support/ManualClock.h"

namespace brimlow {
namespace {

// Nanoseconds in a millisecond; host times here are in nanoseconds.
constexpr uint64_t kMs = 1'000'000;
constexpr int64_t kBlock = BlockPacer::kBlockSamples;

using testing::ManualClock;

struct Delivered {
  std::vector<float> samples;
  uint64_t hostTime = 0;
};

// A source on a clock the test moves, ticking on the test's thread, keeping what it delivers.
template <typename Source>
struct Driven {
  // The source is declared last and so destroyed first, while the clock, the loop and the list its
  // callback writes to still exist.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  rt::RunLoop loop;
  std::vector<Delivered> delivered;
  std::unique_ptr<Source> source;

  // The clock and the loop are appended after the caller's arguments, so a source must take them
  // as its last two parameters.
  template <typename... Args>
  explicit Driven(Args&&... args)
      : source(std::make_unique<Source>(std::forward<Args>(args)..., clock, &loop)) {}
  ~Driven() {
    // Every test that uses Driven thereby also checks that the source asked the clock for 20 ms
    // periods and no others.
    for (auto period : clock->delays()) EXPECT_EQ(period, std::chrono::milliseconds(20));
  }

  // The clock is moved before the source starts, because the source's timeline begins at the
  // clock's time at that moment.
  void start(uint64_t at) {
    clock->advanceTo(std::chrono::nanoseconds(at));
    source->start([this](std::span<const float> samples, uint64_t hostTime) {
      delivered.push_back({{samples.begin(), samples.end()}, hostTime});
    });
  }
  void tickAt(uint64_t at) {
    // Advancing the clock makes the ticks due; draining the loop then runs them here, so the
    // deliveries are complete on return.
    clock->advanceTo(std::chrono::nanoseconds(at));
    loop.runUntilIdle();
  }
};

TEST(BlockPacerTest, HandsOutDueBlocksStampedWithTheirDueTime) {
  const uint64_t start = 5'000 * kMs;
  BlockPacer pacer(start);
  EXPECT_TRUE(pacer.due(start - kMs).empty());
  EXPECT_TRUE(pacer.due(start).empty());
  // A block is due only once its whole 20 ms have passed: one nanosecond earlier there is nothing,
  // and the block is stamped with its start, not its end.
  EXPECT_TRUE(pacer.due(start + 20 * kMs - 1).empty());
  EXPECT_EQ(pacer.due(start + 20 * kMs), (std::vector<BlockPacer::Block>{{0, start}}));
  // A tick 60 ms late delivers three blocks, each at its own place on the timeline.
  EXPECT_EQ(pacer.due(start + 85 * kMs),
            (std::vector<BlockPacer::Block>{{kBlock, start + 20 * kMs},
                                            {2 * kBlock, start + 40 * kMs},
                                            {3 * kBlock, start + 60 * kMs}}));
  // By 85 ms four whole blocks have ended, at 20, 40, 60 and 80 ms. The fifth ends at 100 ms and
  // does not count yet.
  EXPECT_EQ(pacer.sent(), 4 * kBlock);
}

TEST(BlockPacerTest, AStallDeliversOnlyTheLastSecond) {
  BlockPacer pacer(0);
  // Ten seconds hold 500 blocks, but only the last 50 are handed out: numbers 450 to 499, starting
  // at 9,000 to 9,980 ms. The skipped ones still count in the sample positions.
  auto blocks = pacer.due(10'000 * kMs);
  ASSERT_EQ(blocks.size(), 50u);
  EXPECT_EQ(blocks.front(), (BlockPacer::Block{450 * kBlock, 9'000 * kMs}));
  EXPECT_EQ(blocks.back(), (BlockPacer::Block{499 * kBlock, 9'980 * kMs}));
  // Far into a run nothing overflows and the timeline stays exact.
  const uint64_t fourHundredDays = 400ull * 86'400 * 1'000 * kMs;
  // 400 days are about 3.5e16 ns. Multiplying that by 48,000 before dividing would give about
  // 1.7e21, beyond 64 bits, so such a formula would fail here.
  blocks = pacer.due(fourHundredDays);
  ASSERT_EQ(blocks.size(), 50u);
  EXPECT_EQ(blocks.back().hostTime, fourHundredDays - 20 * kMs);
  EXPECT_EQ(blocks.back().firstSample + kBlock, 400ll * 86'400 * 48'000);
}

// Upward zero crossings per second over `seconds` of tone from sample `from`.
double measuredPitch(float pitch, int64_t from, double seconds) {
  int crossings = 0;
  float previous = SyntheticSource::sample(pitch, from);
  auto count = static_cast<int64_t>(seconds * 48000);
  for (int64_t n = from + 1; n < from + count; ++n) {
    float value = SyntheticSource::sample(pitch, n);
    // Only upward crossings count, which gives one per period of the tone.
    if (previous < 0 && value >= 0) ++crossings;
    previous = value;
  }
  return crossings / seconds;
}

TEST(SyntheticSourceTest, ToneThenHumEveryThreeSeconds) {
  EXPECT_EQ(SyntheticSource::sample(180, 0), 0.0f);
  float loudest = 0;
  for (int64_t n = 0; n < 96000; ++n)
    loudest = std::max(loudest, std::fabs(SyntheticSource::sample(180, n)));
  EXPECT_NEAR(loudest, 0.15f, 0.001f);
  // Samples 96,000 to 143,999 are the third second of the cycle: a 50 Hz hum with a peak of
  // 0.0005.
  for (int64_t n = 96000; n < 144000; ++n) {
    double hum = std::sin(2 * std::numbers::pi * 50 * static_cast<double>(n) / 48000) * 0.0005;
    ASSERT_NEAR(SyntheticSource::sample(180, n), hum, 1e-7) << n;
  }
  // One 50 Hz period is 960 samples and 96,000 is a multiple of it, so 240 samples further on the
  // sine is at its peak.
  EXPECT_NEAR(SyntheticSource::sample(180, 96000 + 240), 0.0005f, 1e-7);
  loudest = 0;
  for (int64_t n = 144000; n < 144000 + 960; ++n)
    loudest = std::max(loudest, std::fabs(SyntheticSource::sample(260, n)));
  EXPECT_GT(loudest, 0.1f);
}

TEST(SyntheticSourceTest, PitchStaysBoundedHoweverLongTheRun) {
  const int64_t thirtyDays = 30ll * 86'400 * 48'000;  // a whole number of 3 s cycles
  // Rounded to a multiple of 144,000 samples, so that the measurement begins where a tone begins
  // and not in the hum.
  const int64_t aYear = 365ll * 86'400 * 48'000 + 144'000 - (365ll * 86'400 * 48'000) % 144'000;
  for (float pitch : {180.0f, 260.0f}) {
    for (int64_t from : {int64_t{0}, thirtyDays, aYear}) {
      // 1.9 s stays inside the 2 s of tone; a longer window would take in the hum and its 50 Hz
      // crossings.
      EXPECT_NEAR(measuredPitch(pitch, from, 1.9), pitch, pitch * 0.02) << from;
      for (int window = 0; window < 9; ++window) {
        // The nine windows end at 1.8 s, still within the tone. One crossing more or less shifts a
        // 0.2 s result by 5 Hz, hence the wider tolerance of 5 percent, which is 9 Hz at 180.
        EXPECT_NEAR(measuredPitch(pitch, from + window * 9600, 0.2), pitch, pitch * 0.05)
            << from << " window " << window;
      }
    }
  }
}

TEST(SyntheticSourceTest, DeliversPacedBlocksAndStartsAfreshAfterStop) {
  Driven<SyntheticSource> run(180.0f);
  run.start(1'000 * kMs);
  run.tickAt(1'000 * kMs);
  EXPECT_TRUE(run.delivered.empty());
  run.tickAt(1'060 * kMs);
  ASSERT_EQ(run.delivered.size(), 3u);
  for (int b = 0; b < 3; ++b) {
    EXPECT_EQ(run.delivered[b].hostTime, (1'000 + 20 * b) * kMs);
    ASSERT_EQ(run.delivered[b].samples.size(), static_cast<size_t>(kBlock));
    // Sample 5 of block b is sample b * kBlock + 5 of the tone, so the wave runs on across blocks.
    EXPECT_EQ(run.delivered[b].samples[5], SyntheticSource::sample(180, b * kBlock + 5));
  }
  // A start while already running must change nothing: the clock still has seen just one request
  // for a period.
  run.source->start([](std::span<const float>, uint64_t) { FAIL() << "second start"; });
  EXPECT_EQ(run.clock->delays().size(), 1u);

  run.source->stop();
  EXPECT_EQ(run.clock->armed(), 0u);
  run.delivered.clear();
  run.start(2'000 * kMs);
  run.tickAt(2'020 * kMs);
  ASSERT_EQ(run.delivered.size(), 1u);
  // After a stop the tone begins again at sample 0 and the host time at the new start.
  EXPECT_EQ(run.delivered[0].samples[0], 0.0f);
  EXPECT_EQ(run.delivered[0].hostTime, 2'000 * kMs);
}

TEST(SyntheticSourceTest, StoppingFromInsideADeliveryEndsItThere) {
  Driven<SyntheticSource> run(180.0f);
  int calls = 0;
  run.source->start([&](std::span<const float>, uint64_t) {
    ++calls;
    // Stops the source from within its own callback; further blocks due at the same tick must then
    // be dropped.
    run.source->stop();
  });
  run.tickAt(100 * kMs);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(run.clock->armed(), 0u);
}

// Each sample's value is its own index, so a delivered block shows which part of the file it came
// from.
std::vector<float> ramp(size_t count) {
  std::vector<float> samples(count);
  std::iota(samples.begin(), samples.end(), 0.0f);
  return samples;
}

std::vector<float> range(float from, float to) {  // from ... to - 1
  std::vector<float> values;
  for (float v = from; v < to; ++v) values.push_back(v);
  return values;
}

std::vector<float> concat(std::vector<float> head, const std::vector<float>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

TEST(LoopingFileSourceTest, PlaysOnAcrossTheLoopAndFromItsStartOffset) {
  Driven<LoopingFileSource> run(ramp(1000), 0.0);
  run.start(0);
  run.tickAt(40 * kMs);
  ASSERT_EQ(run.delivered.size(), 2u);
  EXPECT_EQ(run.delivered[0].samples, range(0, 960));
  // The second block needs 960 samples but the file has only 40 left, so 920 more come from its
  // beginning.
  EXPECT_EQ(run.delivered[1].samples, concat(range(960, 1000), range(0, 920)));

  Driven<LoopingFileSource> half(ramp(1000), 500.0 / 48000);
  EXPECT_EQ(half.source->startAt(), 500);
  half.start(0);
  half.tickAt(20 * kMs);
  half.source->stop();
  half.start(100 * kMs);  // a new start begins at the offset again
  half.tickAt(120 * kMs);
  ASSERT_EQ(half.delivered.size(), 2u);
  // From offset 500 the file gives 500 samples, then 460 from its beginning fill the block.
  EXPECT_EQ(half.delivered[0].samples, concat(range(500, 1000), range(0, 460)));
  EXPECT_EQ(half.delivered[1].samples, half.delivered[0].samples);

  // Offsets beyond the file wrap; ones that are no time start at the beginning.
  const std::pair<double, int64_t> offsets[] = {
      {2500.0 / 48000, 500}, {-1.0, 0}, {NAN, 0}, {INFINITY, 0}};
  for (const auto& [seconds, expected] : offsets) {
    EXPECT_EQ(Driven<LoopingFileSource>(ramp(1000), seconds).source->startAt(), expected)
        << seconds;
  }
  // 1e300 seconds fit no integer sample count, so only the range of the result is checked, not an
  // exact place.
  int64_t huge = Driven<LoopingFileSource>(ramp(1000), 1e300).source->startAt();
  EXPECT_TRUE(huge >= 0 && huge < 1000) << huge;
}

TEST(LoopingFileSourceTest, ReadsWavFilesAtAnyRateAndRefusesShortOnes) {
  char dir[] = "/tmp/looping-XXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string stereo = std::string(dir) + "/stereo.wav";
  std::vector<float> frames(2 * 44100, 0.25f);  // one second, two channels
  AudioFile::write(stereo, frames, 44100, 2);
  auto samples = LoopingFileSource::readFile(stereo);
  // 44,100 stereo frames become about 48,000 samples: one channel at 48 kHz. The margin leaves
  // room for the resampler.
  EXPECT_NEAR(static_cast<double>(samples.size()), 48000, 200);
  EXPECT_NEAR(samples[samples.size() / 2], 0.25f, 0.01f);

  std::string shortFile = std::string(dir) + "/short.wav";
  // 959 samples are one short of a single block.
  AudioFile::write(shortFile, std::vector<float>(959, 0.1f), 48000, 1);
  try {
    LoopingFileSource source(shortFile, 0.0, std::make_shared<ManualClock>());
    FAIL() << "a short file was taken";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.description(), "The file is too short.");
  }
  EXPECT_THROW(
      LoopingFileSource(std::string(dir) + "/missing.wav", 0.0, std::make_shared<ManualClock>()),
      AudioFileError);
  std::filesystem::remove_all(dir);
}

TEST(WireTestSourceThread, RealTickerDeliversEvenlySpacedBlocksUntilStopped) {
  SyntheticSource source(260.0f);
  std::mutex lock;
  std::vector<uint64_t> times;
  std::promise<void> three;
  source.start([&](std::span<const float> samples, uint64_t hostTime) {
    EXPECT_EQ(samples.size(), static_cast<size_t>(kBlock));
    std::lock_guard hold(lock);
    times.push_back(hostTime);
    // Compared with == because blocks may go on arriving until stop(), and setting a promise twice
    // throws.
    if (times.size() == 3) three.set_value();
  });
  three.get_future().wait();
  // Must come before the end of the test: the callback uses lock, times and three, which are
  // declared after the source and so destroyed before it.
  source.stop();
  std::lock_guard hold(lock);
  // The times come from the pacer's schedule, not from when the thread woke, so the spacing is
  // exact even if a tick is late.
  for (size_t i = 1; i < times.size(); ++i) EXPECT_EQ(times[i] - times[i - 1], 20 * kMs);
}

}  // namespace
}  // namespace brimlow
