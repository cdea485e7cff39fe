/*
 * FileSource plays a sound file as 20 ms blocks of 960 mono samples, and these tests check what
 * arrives, when, and with which host time. The fixture holds a manual clock and a run loop: moving
 * the clock makes a tick due, and running the loop delivers its blocks into two parallel lists.
 * The number of blocks depends on the time elapsed since the start, not on the number of ticks.
 * The last test passes neither clock nor loop, so its blocks arrive while the test's thread waits.
 */
#include "BLCapture/Audio/FileSource.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <latch>

#include "BLCapture/Core/CaptureError.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Runtime/RunLoop.h"
#include "Support/ManualClock.h"

namespace brimlow {
namespace {

// Host times are in nanoseconds.
constexpr uint64_t kMillis = 1'000'000;
constexpr uint64_t kStart = 5'000 * kMillis;

class FileSourceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep runs that overlap from sharing a directory.
    directory = std::filesystem::temp_directory_path() /
                ("file-source-" + std::to_string(getpid()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(directory);
  }
  void TearDown() override {
    std::filesystem::remove_all(directory);
    // Whatever a test did, each period asked of the clock must have been 20 ms.
    for (auto period : clock->delays()) EXPECT_EQ(period, std::chrono::milliseconds(20));
  }

  std::string writeFile(const std::vector<float>& samples, int rate = 48000, int channels = 1) {
    std::string path = directory / "sound.wav";
    AudioFile::write(path, samples, rate, channels);
    return path;
  }

  AudioSource::OnSamples collect() {
    return [this](std::span<const float> samples, uint64_t hostTime) {
      // The samples are copied out of the span, which is only a view of the source's block.
      blocks.emplace_back(samples.begin(), samples.end());
      hostTimes.push_back(hostTime);
    };
  }

  // Moves the clock to `at` ms after the start and runs the tick that fell due.
  void tickAt(uint64_t at) {
    // Exactly one timer may be waiting. A failed ASSERT here leaves only this helper, not the test
    // that called it.
    ASSERT_EQ(clock->armed(), 1u);
    clock->advanceTo(std::chrono::milliseconds(at));
    loop.runUntilIdle();
  }

  std::filesystem::path directory;
  // The host clock reads kStart at the start; ticks run on the test's thread.
  std::shared_ptr<testing::ManualClock> clock = std::make_shared<testing::ManualClock>(kStart);
  rt::RunLoop loop;
  std::vector<std::vector<float>> blocks;
  std::vector<uint64_t> hostTimes;
};

std::vector<float> ramp(size_t count) {
  std::vector<float> samples(count);
  // The pattern repeats every 1000 samples and a block holds 960, so neighbouring blocks differ
  // and a swapped or repeated one shows.
  for (size_t i = 0; i < count; ++i) samples[i] = float(i % 1000) / 1000.0f;
  return samples;
}

TEST_F(FileSourceTest, DeliversFiftyBlocksASecondOnAverageEvenWithLateTicks) {
  FileSource source(writeFile(ramp(48000 * 3)), clock, &loop);
  source.start(collect());
  // A block is due once its 20 ms have passed, so nothing is due at the start.
  tickAt(0);
  EXPECT_TRUE(blocks.empty());
  // Ten seconds of ticks, each up to 17 ms late.
  for (uint64_t tickNumber = 1; tickNumber <= 500; ++tickNumber) {
    // The lateness runs from 0 to 17 ms: tick 5 comes at 100 + 35 % 18 = 117 ms. It stays under
    // one period, and must not add up over the run.
    tickAt(tickNumber * 20 + (tickNumber * 7) % 18);
  }
  tickAt(10'000);
  ASSERT_EQ(blocks.size(), 500u);
  for (size_t i = 0; i < blocks.size(); ++i) {
    ASSERT_EQ(blocks[i].size(), 960u);
    // Each block carries the time of its first sample, whenever it was delivered.
    EXPECT_EQ(hostTimes[i], kStart + i * 20 * kMillis);
  }
  // The file plays in order, then silence.
  std::vector<float> played;
  for (const auto& block : blocks) played.insert(played.end(), block.begin(), block.end());
  // Three seconds are 144000 samples, exactly 150 blocks, which leaves 350 blocks of silence.
  EXPECT_EQ(std::vector<float>(played.begin(), played.begin() + 48000 * 3), ramp(48000 * 3));
  EXPECT_TRUE(
      std::all_of(played.begin() + 48000 * 3, played.end(), [](float s) { return s == 0; }));
}

TEST_F(FileSourceTest, ATickThatComesLateDeliversEveryBlockDue) {
  FileSource source(writeFile(ramp(48000)), clock, &loop);
  source.start(collect());
  tickAt(0);
  tickAt(20);
  ASSERT_EQ(blocks.size(), 1u);
  tickAt(119);
  // 119 / 20 gives 5 blocks due, so this one tick delivers the four still missing. The sixth has
  // to wait for 120 ms.
  EXPECT_EQ(blocks.size(), 5u);
  tickAt(120);
  EXPECT_EQ(blocks.size(), 6u);
  EXPECT_EQ(hostTimes.back(), kStart + 100 * kMillis);
}

TEST_F(FileSourceTest, TheEndOfTheFileIsPaddedThenSilence) {
  std::vector<float> file = ramp(1000);
  FileSource source(writeFile(file), clock, &loop);
  source.start(collect());
  tickAt(60);
  ASSERT_EQ(blocks.size(), 3u);
  EXPECT_EQ(blocks[0], std::vector<float>(file.begin(), file.begin() + 960));
  std::vector<float> padded(file.begin() + 960, file.end());
  // The second block has 40 samples left from the file and 920 zeros.
  padded.resize(960, 0.0f);
  EXPECT_EQ(blocks[1], padded);
  EXPECT_EQ(blocks[2], std::vector<float>(960, 0.0f));
}

TEST_F(FileSourceTest, AFileAtAnotherRateAndChannelCountIsConverted) {
  std::vector<float> stereo(44100 * 2 * 2);
  for (size_t frame = 0; frame < stereo.size() / 2; ++frame) {
    // Both channels carry the same sine, so averaging them into mono keeps its amplitude, while
    // adding them would double it.
    stereo[2 * frame] = stereo[2 * frame + 1] = 0.5f * std::sin(2 * M_PI * 440 * frame / 44100.0);
  }
  FileSource source(writeFile(stereo, 44100, 2), clock, &loop);
  source.start(collect());
  tickAt(1000);
  ASSERT_EQ(blocks.size(), 50u);
  double energy = 0;
  // Block 25 lies half a second in, away from the edges where a rate converter may not have
  // settled.
  for (float sample : blocks[25]) energy += sample * sample;
  // A 0.5 sine has an RMS of about 0.354.
  EXPECT_NEAR(std::sqrt(energy / 960), 0.354, 0.01);
}

TEST_F(FileSourceTest, DeliveryIsBoundedByWhatWasDueWhenTheTickBegan) {
  FileSource source(writeFile(ramp(4800)), clock, &loop);
  source.start([this](std::span<const float> samples, uint64_t hostTime) {
    collect()(samples, hostTime);
    // Five deliveries push the clock from 100 ms to 5.1 s. If the source read the time again after
    // each block, more would fall due than it could ever deliver.
    clock->advance(std::chrono::seconds(1));  // a consumer slower than real time
  });
  clock->advanceTo(std::chrono::milliseconds(100));
  // Running until idle would also serve the ticks that the moving clock has made due.
  loop.serveUntil([this] { return !blocks.empty(); });  // that one tick
  EXPECT_EQ(blocks.size(), 5u);
}

TEST_F(FileSourceTest, NothingIsDeliveredAfterStopEvenMidTick) {
  FileSource source(writeFile(ramp(4800)), clock, &loop);
  source.start([&](std::span<const float> samples, uint64_t hostTime) {
    collect()(samples, hostTime);
    if (blocks.size() == 2) source.stop();
  });
  clock->advanceTo(std::chrono::milliseconds(20));
  // When the first tick runs, the clock already reads 200 ms and ten blocks are due, so the stop
  // has to cut the delivery off after two.
  clock->advanceTo(std::chrono::milliseconds(200));  // a second tick queued behind the first
  loop.serveUntil([this] { return !blocks.empty(); });
  EXPECT_EQ(blocks.size(), 2u);
  EXPECT_EQ(clock->armed(), 0u);
  loop.runUntilIdle();  // a tick already under way when the ticks stopped
  EXPECT_EQ(blocks.size(), 2u);
}

TEST_F(FileSourceTest, StartingTwiceOpensOnceAndARestartPlaysFromTheTop) {
  std::vector<float> file = ramp(2000);
  FileSource source(writeFile(file), clock, &loop);
  source.start(collect());
  source.start(collect());
  // The second start asks for no further timer.
  EXPECT_EQ(clock->delays().size(), 1u);
  tickAt(40);
  source.stop();
  source.stop();
  blocks.clear();
  source.start(collect());
  EXPECT_EQ(clock->delays().size(), 2u);
  // The restart came at 40 ms, so at 60 ms one block is due, and it must be the file's first
  // rather than its third.
  tickAt(60);
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0], std::vector<float>(file.begin(), file.begin() + 960));
}

TEST_F(FileSourceTest, AFileThatCannotBeOpenedFailsTheStart) {
  FileSource source((directory / "missing.wav").string(), clock, &loop);
  try {
    source.start(collect());
    FAIL() << "started";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error.kind(), CaptureError::Kind::audio);
    // rfind with position 0 tests for a prefix. The size check below then demands a reason after
    // it, whatever its wording.
    EXPECT_EQ(error.description().rfind("The audio file could not be opened: ", 0), 0u);
    EXPECT_GT(error.description().size(),
              std::string("The audio file could not be opened: ").size());
  }
  // The start failed before any timer was asked for, so there is nothing to stop.
  EXPECT_TRUE(clock->delays().empty());
}

TEST(CaptureFileSource, AStopFromItsOwnDeliveryEndsItThere) {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("file-source-self-stop-" + std::to_string(getpid()) + ".wav"))
                         .string();
  AudioFile::write(path, ramp(48000), 48000, 1);
  FileSource source(path);
  // The count is atomic because the callback runs on another thread than the one that reads it.
  std::atomic<int> blocks{0};
  std::latch stopped(1);
  source.start([&](std::span<const float>, uint64_t) {
    if (++blocks == 2) {
      // This stop is called from inside the delivery it ends, so it must not wait for that
      // delivery to finish.
      source.stop();
      stopped.count_down();
    }
  });
  stopped.wait();
  std::filesystem::remove(path);
  EXPECT_EQ(blocks.load(), 2);
}

}  // namespace
}  // namespace brimlow
