#include "BLCapture/Audio/RecordingKeeper.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "Platform/Devices/DeviceGone.h"
#include "Support/ManualClock.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::ManualClock;
using Cause = RecordingKeeper::Cause;
using Reopened = RecordingKeeper::Reopened;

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
    RecordingKeeper::Options options{clock, queue};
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
    keeper->setOnRestart([this] {
      std::lock_guard lock(mutex);
      restarts.push_back(buffers.size());
    });
    keeper->setReopen([this](Cause cause) {
      attempts.push_back(clock->now());
      causes.push_back(cause);
      Reopened result = Reopened::running;
      if (!script.empty()) {
        result = script.front();
        script.pop_front();
      } else if (attempts.size() <= failures) {
        result = Reopened::noServer;
      }
      // The old recording may still report its failure while it is being stopped.
      if (result != Reopened::kept && lossWhileStopping) keeper->lost(*lossWhileStopping);
      if (result != Reopened::kept) keeper->bridgeNext();
      // A new recording's first buffer comes while it is being made, a little later on.
      if (result == Reopened::running && firstBufferLater) {
        deliverReal(kStart + uint64_t((clock->now() + *firstBufferLater).count()));
      }
      return result;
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

  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(kStart);
  std::shared_ptr<rt::SerialQueue> queue = std::make_shared<rt::SerialQueue>("keeper test");
  std::shared_ptr<RecordingKeeper> keeper;
  size_t failures = 0;          // reopens that find no server before one succeeds
  std::deque<Reopened> script;  // outcomes to answer first, before `failures` counts
  std::vector<Cause> causes;
  std::optional<std::chrono::nanoseconds> firstBufferLater;
  std::optional<std::string> lossWhileStopping;
  std::vector<std::chrono::nanoseconds> attempts;
  std::mutex mutex;
  std::vector<Buffer> buffers;
  std::vector<size_t> restarts;  // each as the index of the buffer it came before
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

  EXPECT_EQ(attempts, (std::vector<std::chrono::nanoseconds>{250ms, 750ms, 1250ms}));
  EXPECT_EQ(causes, std::vector<Cause>(3, Cause::serverAway));
  EXPECT_FALSE(keeper->isAway());
  EXPECT_EQ(lines, (std::vector<std::string>{"mic: the recording stopped (Connection terminated)",
                                             "mic: the recording is back after 1.2 s"}));
  // 10 ms of silence at a time, each buffer where the last one ended, up to the new
  // recording's first buffer.
  ASSERT_EQ(buffers.size(), 1u + 155u + 1u);
  for (size_t index = 1; index <= 155; ++index) {
    EXPECT_TRUE(buffers[index].silent);
    EXPECT_EQ(buffers[index].size, 480u);
    EXPECT_EQ(buffers[index].hostTime, kStart + (index - 1) * kTenMs) << index;
  }
  EXPECT_FALSE(buffers.back().silent);
  EXPECT_EQ(buffers.back().hostTime, kStart + 155 * kTenMs);
  EXPECT_FALSE(buffers[0].silent);

  // Back: only the recording's own buffers, and a later loss is a new one.
  deliverReal(kStart + 1560 * 1'000'000ull);
  advance(100ms);
  EXPECT_EQ(buffers.size(), 1u + 155u + 2u);
  keeper->lost("Connection terminated");
  queue->sync([] {});
  advance(500ms);
  EXPECT_EQ(attempts.size(), 4u);
  EXPECT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3], "mic: the recording is back after 0.2 s");
}

// A server that answers again is found within half a second, however long it was away.
TEST_F(RecordingKeeperTest, RetriesComeEveryHalfSecondAndEndWithTheStop) {
  failures = 1000;
  keeper->lost("Connection refused");
  queue->sync([] {});
  advance(3000ms);
  EXPECT_EQ(attempts,
            (std::vector<std::chrono::nanoseconds>{250ms, 750ms, 1250ms, 1750ms, 2250ms, 2750ms}));
  // With no buffer before the loss, the silence starts at the loss.
  ASSERT_FALSE(buffers.empty());
  EXPECT_EQ(buffers.front().hostTime, kStart);
  EXPECT_EQ(lines.size(), 1u);

  keeper->stop();
  const size_t delivered = buffers.size();
  advance(2000ms);
  keeper->lost("Connection refused");
  keeper->devicesChanged();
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

// A device that goes is followed at once and silently: the source names the devices itself.
// Without a device the channel is silent, retried on the clock and at each change of devices;
// a change while recording asks the source, which may keep what runs.
TEST_F(RecordingKeeperTest, ALostDeviceIsFollowedAtOnceAndSilenceWaitsForTheNext) {
  script = {Reopened::noDevice, Reopened::noDevice, Reopened::running, Reopened::kept,
            Reopened::running};
  deliverReal(kStart - kTenMs);
  keeper->lost(kDeviceGone);
  queue->sync([] {});
  EXPECT_TRUE(keeper->isAway());
  advance(400ms);  // a retry at 250 ms
  keeper->devicesChanged();
  queue->sync([] {});
  EXPECT_FALSE(keeper->isAway());
  EXPECT_EQ(attempts, (std::vector<std::chrono::nanoseconds>{0ms, 250ms, 400ms}));
  EXPECT_EQ(causes, std::vector<Cause>(3, Cause::deviceGone));
  const size_t silent = buffers.size() - 1;
  EXPECT_EQ(silent, 40u);

  // Recording again: a change asks the source, and only a move is bridged.
  deliverReal(kStart + 400 * 1'000'000ull);
  keeper->devicesChanged();
  queue->sync([] {});
  deliverReal(kStart + 410 * 1'000'000ull);
  firstBufferLater = 30ms;
  keeper->devicesChanged();
  queue->sync([] {});
  advance(1000ms);
  EXPECT_EQ(causes.back(), Cause::devicesChanged);
  EXPECT_EQ(attempts.size(), 5u);
  // Two of the old recording's, 10 ms of silence up to the new one's first.
  ASSERT_EQ(buffers.size(), 1u + silent + 2u + 1u + 1u);
  EXPECT_EQ(buffers[buffers.size() - 2].hostTime, kStart + 420 * 1'000'000ull);
  EXPECT_TRUE(buffers[buffers.size() - 2].silent);
  EXPECT_TRUE(lines.empty()) << lines.front();
  // Each new recording is announced once, before its first buffer and the silence bridging to
  // it; the silence of the failed reopens and the recording kept are not.
  EXPECT_EQ(restarts, (std::vector<size_t>{1 + silent, 1 + silent + 2}));
}

// A recording replaced by a reopen may report its own failure as it is stopped: the running one
// is not lost for that, so nothing is reopened again and nothing is said.
TEST_F(RecordingKeeperTest, AFailureOfTheReplacedRecordingIsIgnored) {
  for (const std::string& reason :
       {std::string(kDeviceGone), std::string("Connection terminated")}) {
    SCOPED_TRACE(reason);
    attempts.clear();
    script = {Reopened::running};
    lossWhileStopping = reason;
    deliverReal(kStart);
    keeper->devicesChanged();
    queue->sync([] {});
    advance(1000ms);
    EXPECT_EQ(attempts.size(), 1u);
    EXPECT_FALSE(keeper->isAway());
    EXPECT_TRUE(lines.empty()) << lines.front();
  }
  // The new recording's own loss still counts.
  lossWhileStopping.reset();
  keeper->lost("Connection terminated");
  queue->sync([] {});
  EXPECT_TRUE(keeper->isAway());
}

// The server may be gone by the time the keeper follows a device: that is an outage like any.
TEST_F(RecordingKeeperTest, AFollowThatFindsNoServerIsAnOutage) {
  script = {Reopened::noServer, Reopened::noServer};
  keeper->lost(kDeviceGone);
  queue->sync([] {});
  advance(800ms);
  EXPECT_EQ(causes, (std::vector<Cause>{Cause::deviceGone, Cause::serverAway, Cause::serverAway}));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "mic: the recording stopped (the sound server does not answer)",
                       "mic: the recording is back after 0.8 s"}));
}

}  // namespace
}  // namespace brimlow
