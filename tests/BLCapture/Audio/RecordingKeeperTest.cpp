#include "BLCapture/Audio/RecordingKeeper.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <vector>

#include "BLCapture/Session/SessionFakes.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;

constexpr uint64_t kStart = 1'000'000'000'000;  // host time when the clock reads 0
constexpr uint64_t kTenMs = 10'000'000;

struct Buffer {
  size_t size;
  uint64_t hostTime;
  bool silent;
};

class RecordingKeeperTest : public ::testing::Test {
 protected:
  RecordingKeeperTest() {
    RecordingKeeper::Options options{
        clock, [this] { return kStart + uint64_t(clock->now().count()); }, queue};
    keeper = std::make_shared<RecordingKeeper>(
        "mic",
        [this](std::span<const float> samples, uint64_t hostTime) {
          bool silent = true;
          for (float sample : samples) silent = silent && sample == 0.0f;
          std::lock_guard lock(mutex);
          buffers.push_back({samples.size(), hostTime, silent});
        },
        [this](const std::string& line) {
          std::lock_guard lock(mutex);
          lines.push_back(line);
        },
        options);
    keeper->setReopen([this] {
      attempts.push_back(clock->now());
      const bool back = attempts.size() > failures;
      // A new recording's first buffer comes while it is being made, a little later on.
      if (back && firstBufferLater) {
        deliverReal(kStart + uint64_t((clock->now() + *firstBufferLater).count()));
      }
      return back;
    });
  }

  // In 10 ms steps, each run through on the keeper's queue.
  void advance(std::chrono::milliseconds by) {
    for (auto step = 0ms; step < by; step += 10ms) {
      clock->advance(10ms);
      queue->sync([] {});
    }
  }

  void deliverReal(uint64_t hostTime) {
    std::vector<float> samples(480, 0.5f);
    keeper->deliver(samples, hostTime);
  }

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<rt::SerialQueue> queue = std::make_shared<rt::SerialQueue>("keeper test");
  std::shared_ptr<RecordingKeeper> keeper;
  size_t failures = 0;  // reopens that fail before one succeeds
  std::optional<std::chrono::nanoseconds> firstBufferLater;
  std::vector<std::chrono::nanoseconds> attempts;
  std::mutex mutex;
  std::vector<Buffer> buffers;
  std::vector<std::string> lines;
};

TEST_F(RecordingKeeperTest, SilenceCarriesTheTimeLineOnUntilTheRecordingIsBack) {
  failures = 2;
  firstBufferLater = 300ms;
  deliverReal(kStart - kTenMs);
  keeper->lost("Connection terminated");
  queue->sync([] {});
  EXPECT_TRUE(keeper->isAway());
  advance(4000ms);

  EXPECT_EQ(attempts, (std::vector<std::chrono::nanoseconds>{500ms, 1500ms, 3500ms}));
  EXPECT_FALSE(keeper->isAway());
  EXPECT_EQ(lines, (std::vector<std::string>{"mic: the recording stopped (Connection terminated)",
                                             "mic: the recording is back after 3.5 s"}));
  // 10 ms of silence at a time, each buffer where the last one ended, up to the new
  // recording's first buffer.
  ASSERT_EQ(buffers.size(), 1u + 380u + 1u);
  for (size_t index = 1; index <= 380; ++index) {
    EXPECT_TRUE(buffers[index].silent);
    EXPECT_EQ(buffers[index].size, 480u);
    EXPECT_EQ(buffers[index].hostTime, kStart + (index - 1) * kTenMs) << index;
  }
  EXPECT_FALSE(buffers.back().silent);
  EXPECT_EQ(buffers.back().hostTime, kStart + 380 * kTenMs);
  EXPECT_FALSE(buffers[0].silent);

  // Back: only the recording's own buffers, and a later loss is a new one.
  deliverReal(kStart + 3810 * 1'000'000ull);
  advance(100ms);
  EXPECT_EQ(buffers.size(), 1u + 380u + 2u);
  keeper->lost("Connection terminated");
  queue->sync([] {});
  advance(500ms);
  EXPECT_EQ(attempts.size(), 4u);
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "mic: the recording is back after 0.5 s");
}

TEST_F(RecordingKeeperTest, RetriesBackOffToTwoSecondsAndEndWithTheStop) {
  failures = 1000;
  keeper->lost("Connection refused");
  queue->sync([] {});
  advance(10000ms);
  EXPECT_EQ(attempts,
            (std::vector<std::chrono::nanoseconds>{500ms, 1500ms, 3500ms, 5500ms, 7500ms, 9500ms}));
  // With no buffer before the loss, the silence starts at the loss.
  ASSERT_FALSE(buffers.empty());
  EXPECT_EQ(buffers.front().hostTime, kStart);
  EXPECT_EQ(lines.size(), 1u);

  keeper->stop();
  const size_t delivered = buffers.size();
  advance(5000ms);
  keeper->lost("Connection refused");
  advance(1000ms);
  EXPECT_EQ(attempts.size(), 6u);
  EXPECT_EQ(buffers.size(), delivered);
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(RecordingKeeperTest, AStalledKeeperSkipsAheadRatherThanFloodingTheChannel) {
  failures = 1000;
  deliverReal(kStart - kTenMs);
  keeper->lost("Connection terminated");
  queue->sync([] {});
  // One tick, 3 s late: at most a second of silence, ending at the present.
  clock->advance(3000ms);
  queue->sync([] {});
  ASSERT_GE(buffers.size(), 2u);
  EXPECT_LE(buffers.size() - 1, 101u);
  EXPECT_EQ(buffers.back().hostTime, kStart + 3000 * 1'000'000ull - kTenMs);
}

}  // namespace
}  // namespace brimlow
