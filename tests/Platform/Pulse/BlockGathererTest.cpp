#include "Platform/Pulse/BlockGatherer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <numeric>
#include <vector>

namespace brimlow {
namespace {

constexpr uint32_t kRate = 48000;
constexpr uint32_t kBlock = 480;
constexpr uint64_t kStart = 5'000'000'000;  // host time of the stream's first frame
constexpr uint64_t kFrameNanos = 1'000'000'000 / kRate;

struct Block {
  std::vector<float> samples;
  uint64_t hostTime;
};

// Feeds pieces of the given sizes (frames) of a counting signal into a gatherer, each stamped
// where the last one ended, and records the blocks it hands on.
class Gathering {
 public:
  explicit Gathering(uint32_t channels = 1)
      : channels_(channels), gatherer_(kRate, channels, kBlock) {}

  void feed(uint32_t frames, uint64_t hostTime) {
    std::vector<float> piece(size_t(frames) * channels_);
    std::iota(piece.begin(), piece.end(), float(next_));
    next_ += piece.size();
    gatherer_.add(piece, hostTime, record());
  }
  // Pieces that carry on one after another from `start`.
  void feedRun(const std::vector<uint32_t>& sizes, uint64_t start) {
    uint64_t frames = 0;
    for (uint32_t size : sizes) {
      feed(size, start == 0 ? 0 : start + frames * 1'000'000'000 / kRate);
      frames += size;
    }
  }
  void flush() { gatherer_.flush(record()); }
  void reset() { gatherer_.reset(); }

  std::vector<Block> blocks;

 private:
  BlockGatherer::OnBlock record() {
    return [this](std::span<const float> samples, uint64_t hostTime) {
      blocks.push_back({{samples.begin(), samples.end()}, hostTime});
    };
  }

  uint32_t channels_;
  BlockGatherer gatherer_;
  uint64_t next_ = 0;
};

std::vector<float> counting(size_t from, size_t count) {
  std::vector<float> values(count);
  std::iota(values.begin(), values.end(), float(from));
  return values;
}

TEST(BlockGatherer, AnyPiecesMakeWholeBlocksTimedByTheirFirstFrame) {
  const std::vector<std::vector<uint32_t>> patterns = {
      {319, 319, 319, 319, 319, 319},  // the rig's null sinks
      std::vector<uint32_t>(1500, 1),  // a frame at a time
      {480, 480, 480},                 // already blocks
      {2000, 7, 33},                   // several blocks in one piece
      {60, 1000, 420, 5},
  };
  for (const auto& sizes : patterns) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    Gathering gathering;
    gathering.feedRun(sizes, kStart);
    const uint64_t total = std::accumulate(sizes.begin(), sizes.end(), uint64_t(0));
    ASSERT_EQ(gathering.blocks.size(), total / kBlock);
    for (size_t index = 0; index < gathering.blocks.size(); ++index) {
      const Block& block = gathering.blocks[index];
      EXPECT_EQ(block.samples, counting(index * kBlock, kBlock)) << index;
      // Within the nanosecond the pieces' own stamps round to.
      EXPECT_NEAR(double(block.hostTime), double(kStart + index * 10'000'000), 1.0) << index;
    }
    gathering.flush();
    EXPECT_EQ(gathering.blocks.size(), (total + kBlock - 1) / kBlock);
    if (total % kBlock != 0) {
      EXPECT_EQ(gathering.blocks.back().samples.size(), total % kBlock);
    }
  }
}

TEST(BlockGatherer, StereoBlocksHoldWholeFrames) {
  Gathering gathering(2);
  gathering.feedRun({300, 300}, kStart);
  ASSERT_EQ(gathering.blocks.size(), 1u);
  EXPECT_EQ(gathering.blocks[0].samples, counting(0, 2 * kBlock));
  EXPECT_EQ(gathering.blocks[0].hostTime, kStart);
}

TEST(BlockGatherer, AJumpOfTheTimeLineHandsTheHeldFramesOnFirst) {
  Gathering gathering;
  gathering.feedRun({700}, kStart);  // one block, 220 frames held
  // The stream's time line jumped 60 ms ahead (audio the server lost).
  const uint64_t resumed = kStart + 700 * kFrameNanos + 60'000'000;
  gathering.feedRun({500}, resumed);
  ASSERT_EQ(gathering.blocks.size(), 3u);
  EXPECT_EQ(gathering.blocks[1].samples, counting(480, 220));
  EXPECT_EQ(gathering.blocks[1].hostTime, kStart + 480 * 1'000'000'000ull / kRate);
  EXPECT_EQ(gathering.blocks[2].samples, counting(700, 480));
  EXPECT_EQ(gathering.blocks[2].hostTime, resumed);
}

TEST(BlockGatherer, ASmallPullOfTheTimeLineKeepsTheBlockWhole) {
  Gathering gathering;
  gathering.feedRun({300}, kStart);
  // The time line follows the server by a few microseconds.
  gathering.feed(300, kStart + 300 * 1'000'000'000ull / kRate + 3'000);
  ASSERT_EQ(gathering.blocks.size(), 1u);
  EXPECT_EQ(gathering.blocks[0].samples.size(), kBlock);
  EXPECT_EQ(gathering.blocks[0].hostTime, kStart);
}

TEST(BlockGatherer, UntimedFramesNeverShareABlockWithTimedOnes) {
  Gathering gathering;
  gathering.feedRun({200, 200}, 0);  // before the server's first timing update
  gathering.feedRun({600}, kStart);
  ASSERT_EQ(gathering.blocks.size(), 2u);
  EXPECT_EQ(gathering.blocks[0].samples, counting(0, 400));
  EXPECT_EQ(gathering.blocks[0].hostTime, 0u);
  EXPECT_EQ(gathering.blocks[1].samples, counting(400, 480));
  EXPECT_EQ(gathering.blocks[1].hostTime, kStart);

  gathering.feed(50, 0);  // the time is lost again: the 120 timed frames go on alone
  ASSERT_EQ(gathering.blocks.size(), 3u);
  EXPECT_EQ(gathering.blocks[2].samples, counting(880, 120));
  EXPECT_EQ(gathering.blocks[2].hostTime, kStart + 480 * 1'000'000'000ull / kRate);
}

TEST(BlockGatherer, AStreamStartedAgainCountsItsBlocksAfresh) {
  Gathering gathering;
  gathering.feedRun({300}, kStart);
  gathering.reset();
  const uint64_t restarted = kStart + 2'000'000'000;
  gathering.feedRun({480, 100}, restarted);
  gathering.flush();
  ASSERT_EQ(gathering.blocks.size(), 2u);
  // The 300 frames of the stopped stream are gone; the new one's blocks start at its own start.
  EXPECT_EQ(gathering.blocks[0].samples, counting(300, 480));
  EXPECT_EQ(gathering.blocks[0].hostTime, restarted);
  EXPECT_EQ(gathering.blocks[1].samples, counting(780, 100));
  EXPECT_EQ(gathering.blocks[1].hostTime, restarted + 480 * 1'000'000'000ull / kRate);
  gathering.flush();  // nothing held: nothing more
  EXPECT_EQ(gathering.blocks.size(), 2u);
}

}  // namespace
}  // namespace brimlow
