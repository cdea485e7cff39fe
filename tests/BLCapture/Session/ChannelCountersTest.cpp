#include "BLCapture/Session/ChannelCounters.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace brimlow {
namespace {

// Sources and pipelines count from their own threads while the main thread takes report
// periods: nothing may be lost or counted twice, and a period never splits a buffer.
TEST(ChannelCountersTest, PeriodsTakenWhileThreadsCountAddUpAndKeepBuffersWhole) {
  ChannelCounters counters;
  constexpr int kBuffers = 20000;
  std::atomic<int> announcements = 0;
  auto count = [&] {
    for (int i = 0; i < kBuffers; ++i) {
      counters.addChunk(960);
      counters.addFrame();
      if (counters.addSpeech(20, 3000)) ++announcements;
    }
  };
  std::thread source(count), pipeline(count);
  ChannelTally total;
  for (int period = 0; period < 200; ++period) {
    const ChannelTally taken = counters.take();
    EXPECT_EQ(taken.samples, taken.chunks * 960);
    total.chunks += taken.chunks;
    total.frames += taken.frames;
  }
  source.join();
  pipeline.join();
  const ChannelTally rest = counters.take();
  EXPECT_EQ(total.chunks + rest.chunks, 2 * kBuffers);
  EXPECT_EQ(total.frames + rest.frames, 2 * kBuffers);
  EXPECT_EQ(announcements, 1);
  EXPECT_EQ(counters.speechMs(), 3000);  // nothing is added once sustained
  EXPECT_EQ(counters.counts().chunks, 0);
}

TEST(ChannelCountersTest, SustainedOnlyByTheAdditionThatReachesIt) {
  ChannelCounters counters;
  EXPECT_FALSE(counters.addSpeech(60, 100));
  EXPECT_TRUE(counters.addSpeech(60, 100));  // 120 reaches 100
  EXPECT_FALSE(counters.addSpeech(60, 100));
  EXPECT_EQ(counters.speechMs(), 120);
}

}  // namespace
}  // namespace brimlow
