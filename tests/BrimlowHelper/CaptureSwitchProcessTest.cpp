// Microphone switches of the built helper over pipes, in the middle of continuous speech: with
// looping speech files, and with the real devices of the private sound server when it runs.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <map>

#include "Platform/Audio/AudioFile.h"
#include "Support/RigLock.h"
#include "Support/SpeechFixtures.h"
#include "tests/BrimlowHelper/HelperShell.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::AudioFramePacket;
using testing::HelperShell;
using testing::isKind;
using testing::Packet;
using Kind = WireOut::Kind;
using Strings = std::vector<std::string>;

constexpr const char* kTalk =
    "so the plan for the quarter is to finish the billing work first and then move the whole team "
    "onto the new reports because the customers keep asking for them every single week";

// Talk with no pause long enough to end an utterance, as a 48 kHz WAV.
std::string continuousSpeech(const std::string& voice) {
  std::vector<float> samples = fixtures::speechSamples(fixtures::flite(kTalk, voice));
  std::string path = (fixtures::fixtureDirectory() / ("talk-" + voice + ".wav")).string();
  AudioFile::write(path, samples, 48000, 1, AudioFile::Encoding::float32);
  return path;
}

std::map<int, std::vector<AudioFramePacket>> framesByChannel(const std::vector<Packet>& packets,
                                                             size_t from = 0) {
  std::map<int, std::vector<AudioFramePacket>> frames;
  for (size_t i = from; i < packets.size(); ++i) {
    if (!isKind(packets[i], Kind::frame)) continue;
    AudioFramePacket frame = testing::audioFramePacket(packets[i]);
    frames[frame.channel].push_back(frame);
  }
  return frames;
}

// Every channel's numbers run on by one from its first number, across every switch.
void expectNoRepeatsOrGaps(const std::vector<Packet>& packets, std::map<int, uint32_t> first) {
  auto frames = framesByChannel(packets);
  for (auto [channel, number] : first) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    ASSERT_FALSE(frames[channel].empty());
    for (const AudioFramePacket& frame : frames[channel]) {
      ASSERT_EQ(frame.seq, number) << "at time " << frame.t;
      ++number;
    }
  }
}

// Waits for `count` more audio packets on each channel after packet `from`.
void awaitFramesOnBoth(HelperShell& shell, size_t from, size_t count) {
  shell.await(
      [&](const Packet&) {
        auto frames = framesByChannel(shell.packets(), from);
        return frames[0].size() >= count && frames[1].size() >= count;
      },
      from);
}

// The switch's log line: the numbers it goes on from are one more than the last ones the
// old session sent, whose frames are those before `newFrom` ms.
std::string switchedLine(const std::vector<Packet>& packets, const std::string& description,
                         uint32_t newFrom) {
  std::map<int, uint32_t> next;
  for (auto& [channel, frames] : framesByChannel(packets)) {
    for (const AudioFramePacket& frame : frames) {
      if (frame.t < newFrom) next[channel] = frame.seq + 1;
    }
  }
  return "capture: microphone switched, " + description +
         ", frames from [0: " + std::to_string(next[0]) + ", 1: " + std::to_string(next[1]) +
         "], at " + std::to_string(newFrom) + " ms";
}

std::string switchedLog(HelperShell& shell, size_t from) {
  for (const std::string& line : shell.logs(from)) {
    if (line.starts_with("capture: microphone switched, ")) return line;
  }
  return "(no switch logged)";
}

// Sends the switch and answers the index of its opened packet.
size_t switchAndAwaitOpened(HelperShell& shell, const std::string& payload) {
  const size_t from = shell.count();
  shell.command(Wire::In::switchMicrophone, payload);
  size_t opened = shell.await(
      [](const Packet& packet) {
        return isKind(packet, Kind::opened) || isKind(packet, Kind::ended);
      },
      from);
  EXPECT_TRUE(isKind(shell.packets()[opened], Kind::opened))
      << testing::text(shell.packets()[opened]);
  nlohmann::json object = testing::clockedJSON(shell.packets()[opened]);
  EXPECT_EQ(object["switched"], true);
  EXPECT_EQ(object.size(), 3u);
  return opened;
}

class CaptureSwitchProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
    mic = continuousSpeech("slt");
    other = continuousSpeech("awb");
  }
  std::string description() const {
    return "talk-slt.wav as the microphone and talk-awb.wav as the computer's sound";
  }
  std::string mic, other;
};

TEST_F(CaptureSwitchProcess, SwitchesInTheMiddleOfSpeechKeepTheNumbersAndThePause) {
  HelperShell shell({"--source", "file:" + mic + "," + other});
  shell.command(Wire::In::open, "{}");
  shell.command(Wire::In::start, R"({"frame_ms": 20, "start_seqs": {"0": 7}})");
  size_t started = shell.awaitKind(Kind::started);
  awaitFramesOnBoth(shell, started, 50);

  // While both channels speak; the shell's numbers are behind the ones sent.
  size_t opened = switchAndAwaitOpened(shell, R"({"start_ms": 60000, "start_seqs": {"0": 8}})");
  EXPECT_EQ(testing::clockedJSON(shell.packets()[opened])["microphone"], nullptr);
  awaitFramesOnBoth(shell, opened, 50);
  EXPECT_EQ(switchedLog(shell, started), switchedLine(shell.packets(), description(), 60000));

  // While paused: the new sources start, but nothing goes out until the resume.
  shell.command(Wire::In::pause);
  size_t pausedOpened = switchAndAwaitOpened(shell, R"({"start_ms": 120000})");
  EXPECT_EQ(switchedLog(shell, opened + 1), switchedLine(shell.packets(), description(), 120000));
  shell.awaitCount(Kind::levels, 10, pausedOpened);  // a second of the new session
  const size_t resumed = shell.count();
  for (auto& [channel, frames] : framesByChannel(shell.packets())) {
    for (const AudioFramePacket& frame : frames) EXPECT_LT(frame.t, 120000u) << "sent while paused";
  }
  shell.command(Wire::In::resume);
  awaitFramesOnBoth(shell, resumed, 25);
  shell.command(Wire::In::stop);
  shell.awaitKind(Kind::ended, resumed);

  std::vector<Packet> packets = shell.packets();
  expectNoRepeatsOrGaps(packets, {{0, 7}, {1, 0}});
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                          [](const Packet& p) { return isKind(p, Kind::started); }),
            1);
  EXPECT_EQ(std::count_if(packets.begin(), packets.end(),
                          [](const Packet& p) { return isKind(p, Kind::ended); }),
            1);
  EXPECT_EQ(shell.quit(), 0);
}

TEST_F(CaptureSwitchProcess, AFailedSwitchLeavesNothingOpenButTheProcessGoesOn) {
  std::filesystem::path moved = fixtures::fixtureDirectory() / "switch-mic.wav";
  std::filesystem::copy_file(mic, moved, std::filesystem::copy_options::overwrite_existing);
  HelperShell shell({"--source", "file:" + moved.string() + "," + other});
  shell.command(Wire::In::open, "{}");
  shell.command(Wire::In::start, R"({"frame_ms": 20})");
  size_t started = shell.awaitKind(Kind::started);
  awaitFramesOnBoth(shell, started, 10);

  std::filesystem::path away = moved.string() + ".away";
  std::filesystem::rename(moved, away);
  size_t before = shell.count();
  shell.command(Wire::In::switchMicrophone, "{}");
  size_t ended = shell.awaitKind(Kind::ended, before);
  std::string answer = testing::text(shell.packets()[ended]);
  ASSERT_TRUE(answer.starts_with("failed: ")) << answer;
  Strings logs = shell.logs(before);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "capture: switch failed: " + answer.substr(8));

  // Nothing runs and nothing is open, yet the process answers and may open again.
  shell.command(Wire::In::start, R"({"frame_ms": 20})");
  size_t nothingOpen = shell.awaitKind(Kind::ended, ended + 1);
  EXPECT_EQ(testing::text(shell.packets()[nothingOpen]), "failed: nothing is open");
  std::filesystem::rename(away, moved);
  shell.command(Wire::In::open, "{}");
  shell.command(Wire::In::start, R"({"frame_ms": 20})");
  size_t again = shell.awaitKind(Kind::started, nothingOpen);
  awaitFramesOnBoth(shell, again, 10);
  EXPECT_EQ(shell.quit(), 0);
}

// ---- Real devices against the private sound server

TEST_F(CaptureSwitchProcess, DevicesSwitchTheMicrophoneInTheMiddleOfSpeech) {
  if (!std::getenv("PULSE_SERVER")) GTEST_SKIP() << "no private sound server (scripts/test.sh)";
  fixtures::RigLock lock;
  // Both sounds play on, over and over, until the run has seen the switch through.
  std::atomic<bool> done{false};
  const std::string play =
      "paplay -d micfeed " + mic + " & paplay -d speakers " + other + " & wait";
  std::future<void> playing = std::async(std::launch::async, [&] {
    while (!done) std::system(play.c_str());
  });

  HelperShell shell({"--source", "devices"});
  shell.command(Wire::In::open, "{}");
  shell.command(Wire::In::start, R"({"frame_ms": 20})");
  size_t started = shell.awaitKind(Kind::started);
  awaitFramesOnBoth(shell, started, 50);
  size_t opened = switchAndAwaitOpened(shell, R"({"mic": "testmic", "start_ms": 60000})");
  nlohmann::json microphone = testing::clockedJSON(shell.packets()[opened])["microphone"];
  EXPECT_EQ(microphone["id"], "testmic");
  // The permission was asked again.
  Strings logs = shell.logs(started);
  EXPECT_EQ(std::count(logs.begin(), logs.end(), "microphone permission after the ask: authorized"),
            1);
  awaitFramesOnBoth(shell, opened, 50);
  shell.command(Wire::In::stop);
  shell.awaitKind(Kind::ended, opened);
  done = true;
  playing.wait();

  EXPECT_EQ(switchedLog(shell, started),
            switchedLine(shell.packets(),
                         "the microphone (" + microphone["name"].get<std::string>() +
                             ") and the computer's sound",
                         60000));
  expectNoRepeatsOrGaps(shell.packets(), {{0, 0}, {1, 0}});
  EXPECT_EQ(shell.quit(), 0);
}

}  // namespace
}  // namespace brimlow
