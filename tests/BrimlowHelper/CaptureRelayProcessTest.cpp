// Relay runs of the built helper over pipes, with file sources: the gate's frames go up at
// 16 kHz, utterance ends become finish marks, and a stop waits for the shell's "transcribed".
#include <gtest/gtest.h>

#include <chrono>
#include <variant>

#include "BLCapture/Audio/Downsampler.h"
#include "BLCapture/Audio/SpeechDetector.h"
#include "BLCapture/Audio/VoiceGate.h"
#include "BLCapture/Session/ChannelPipeline.h"
#include "Platform/Audio/AudioFile.h"
#include "Support/SpeechFixtures.h"
#include "tests/BrimlowHelper/HelperShell.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::HelperShell;
using testing::isKind;
using testing::Packet;
using testing::RelayFramePacket;
using Kind = WireOut::Kind;
using Clock = std::chrono::steady_clock;

constexpr const char* kOpenRelay = R"({"transcribe": true, "transcriber": "shell"})";

// What one channel relays: a frame, or a finish mark (finish set).
struct Relayed {
  bool finish = false;
  int64_t t = 0;
  bool speech = false;
  std::vector<float> samples;

  static Relayed mark() {
    Relayed finish;
    finish.finish = true;
    return finish;
  }
};

// Speech, a pause long enough to end the utterance (a transcribed channel hangs on for 1 s),
// more speech and the pause again; the file loops.
std::vector<float> speechWithPauses(const std::string& voice) {
  std::vector<float> first = fixtures::speechSamples(
      fixtures::flite("the budget review moves to thursday afternoon", voice));
  std::vector<float> second =
      fixtures::speechSamples(fixtures::flite("please send the slides before noon", voice));
  std::vector<float> samples = first;
  samples.resize(samples.size() + 96000, 0.0f);
  samples.insert(samples.end(), second.begin(), second.end());
  samples.resize(samples.size() + 96000, 0.0f);
  return samples;
}

std::string writeWav(const std::string& name, const std::vector<float>& samples) {
  std::string path = (fixtures::fixtureDirectory() / name).string();
  AudioFile::write(path, samples, 48000, 1, AudioFile::Encoding::float32);
  return path;
}

// What channel 1 (the computer's sound: no echo canceller, no level control) relays for the
// looped file, worked out here with the gate and converter the helper uses.
std::vector<Relayed> expectedRelay(const std::vector<float>& file, bool detectorLoaded,
                                   int64_t frames) {
  std::unique_ptr<SpeechStream> detector;
  if (detectorLoaded)
    detector = std::make_unique<SpeechDetector::Stream>(*SpeechDetector::shared());
  VoiceGate gate(ChannelPipeline::kPadFramesTranscribed, ChannelPipeline::kGateThreshold,
                 std::move(detector), 0, false, 0);
  Downsampler downsampler;
  std::vector<Relayed> relayed;
  for (int64_t i = 0; i < frames; ++i) {
    size_t at = static_cast<size_t>(i * 960) % file.size();
    std::vector<float> block(960);
    for (size_t k = 0; k < 960; ++k) block[k] = file[(at + k) % file.size()];
    for (GateEvent& event : gate.push(block)) {
      if (auto* frame = std::get_if<GateEvents::Frame>(&event)) {
        std::vector<float> voice = downsampler.downsample(frame->samples);
        if (!voice.empty()) relayed.push_back({false, frame->t, frame->speech, std::move(voice)});
      } else if (std::holds_alternative<GateEvents::UtteranceEnd>(event)) {
        relayed.push_back(Relayed::mark());
      }
    }
  }
  return relayed;
}

std::vector<Relayed> relayedOn(const std::vector<Packet>& packets, uint8_t channel) {
  std::vector<Relayed> relayed;
  for (const Packet& packet : packets) {
    if (isKind(packet, Kind::relayFrame)) {
      RelayFramePacket frame = testing::relayFramePacket(packet);
      if (frame.channel == channel) {
        relayed.push_back({false, frame.t, frame.speech, std::move(frame.samples)});
      }
    } else if (isKind(packet, Kind::relayFinish) &&
               testing::relayFinishChannel(packet) == channel) {
      relayed.push_back(Relayed::mark());
    }
  }
  return relayed;
}

size_t countOf(const std::vector<Packet>& packets, Kind kind) {
  return std::count_if(packets.begin(), packets.end(),
                       [kind](const Packet& packet) { return isKind(packet, kind); });
}

bool startedWithDetector(const std::vector<Packet>& packets) {
  for (const Packet& packet : packets) {
    if (isKind(packet, Kind::started)) return packet.payload.back() == 1;
  }
  throw std::runtime_error("no started packet");
}

class CaptureRelayProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
    micSamples = speechWithPauses("slt");
    otherSamples = speechWithPauses("awb");
    source = "file:" + writeWav("relay-mic.wav", micSamples) + "," +
             writeWav("relay-other.wav", otherSamples);
  }

  // Opens for the shell's transcriber and starts in `mode`; answers the started packet's index.
  size_t openAndStart(HelperShell& shell, const std::string& mode) {
    shell.command(Wire::In::open, kOpenRelay);
    size_t opened = shell.awaitKind(Kind::opened);
    nlohmann::json object = testing::clockedJSON(shell.packets()[opened]);
    EXPECT_EQ(object["transcribes"], true);
    EXPECT_EQ(object["labels_by_voice"], nlohmann::json::array());
    EXPECT_EQ(object["transcriber"],
              "the app's own transcriber on both channels, the gate's frames sent up at 16 kHz; "
              "the voices marked there");
    shell.command(Wire::In::start, R"({"frame_ms": 20, "mode": ")" + mode + R"("})");
    return shell.awaitKind(Kind::started, opened);
  }

  // Waits until channel 1 has ended an utterance and gone on into the next one.
  void awaitSecondUtterance(HelperShell& shell, size_t from) {
    size_t finish = shell.await(
        [](const Packet& packet) {
          return isKind(packet, Kind::relayFinish) && testing::relayFinishChannel(packet) == 1;
        },
        from);
    shell.await(
        [](const Packet& packet) {
          return isKind(packet, Kind::relayFrame) &&
                 testing::relayFramePacket(packet).channel == 1 &&
                 testing::relayFramePacket(packet).speech;
        },
        finish);
  }

  std::vector<float> micSamples, otherSamples;
  std::string source;
};

TEST_F(CaptureRelayProcess, TextSendsTheGatesFramesAt16kHzAndAStopWaitsForTheShell) {
  HelperShell shell({"--source", source});
  size_t started = openAndStart(shell, "text");
  awaitSecondUtterance(shell, started);

  shell.command(Wire::In::stop);
  size_t asked = shell.awaitKind(Kind::askTranscribed, started);
  // The wait for the shell does not hold up the reader: a ping is answered meanwhile.
  shell.ping({1, 2, 3, 4, 5, 6, 7, 8});
  size_t pong = shell.awaitKind(Kind::pong, asked);
  EXPECT_EQ(shell.logs(asked), std::vector<std::string>{});
  shell.command(Wire::In::transcribed, "{}");
  size_t ended = shell.awaitKind(Kind::ended, pong);
  std::vector<Packet> packets = shell.packets();
  EXPECT_EQ(testing::text(packets[ended]), "the shell said stop");
  std::vector<std::string> logs = shell.logs(pong);
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(logs[0].starts_with("transcriber: the app's last lines in, ")) << logs[0];
  EXPECT_TRUE(logs[0].ends_with(" ms after the last frame")) << logs[0];
  EXPECT_EQ(countOf({packets.begin() + pong, packets.begin() + ended}, Kind::status), 1u);

  // Nothing but relay packets carries the audio; every relay packet came before the ask.
  EXPECT_EQ(countOf(packets, Kind::frame), 0u);
  EXPECT_EQ(countOf(packets, Kind::utteranceEnd), 0u);
  EXPECT_EQ(countOf({packets.begin() + asked, packets.end()}, Kind::relayFrame), 0u);

  // Channel 1 relays exactly what its gate passes, with the gate's own flag, 320 samples a
  // frame, and a finish mark at each utterance end and at the stop.
  std::vector<Relayed> sent = relayedOn(packets, 1);
  ASSERT_FALSE(sent.empty());
  EXPECT_TRUE(sent.back().finish);
  sent.pop_back();
  int64_t lastT = 0;
  for (const Relayed& relayed : sent) lastT = relayed.finish ? lastT : relayed.t;
  std::vector<Relayed> expected =
      expectedRelay(otherSamples, startedWithDetector(packets), lastT / 20 + 60);
  ASSERT_LE(sent.size(), expected.size());
  int finishes = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE("relayed item " + std::to_string(i));
    ASSERT_EQ(sent[i].finish, expected[i].finish);
    if (sent[i].finish) {
      ++finishes;
      continue;
    }
    EXPECT_EQ(sent[i].t, expected[i].t);
    EXPECT_EQ(sent[i].speech, expected[i].speech);
    EXPECT_EQ(sent[i].samples, expected[i].samples);
    if (i >= 2) {
      EXPECT_EQ(sent[i].samples.size(), 320u);
    }
  }
  EXPECT_GE(finishes, 1);
  // Both kinds of frame went up: speech and the quiet ones around it.
  EXPECT_TRUE(std::any_of(sent.begin(), sent.end(), [](auto& r) { return !r.finish && r.speech; }));
  EXPECT_TRUE(
      std::any_of(sent.begin(), sent.end(), [](auto& r) { return !r.finish && !r.speech; }));

  // The microphone relays too, at 16 kHz, its times on the 20 ms grid.
  std::vector<Relayed> mic = relayedOn(packets, 0);
  ASSERT_GT(mic.size(), 10u);
  for (size_t i = 2; i < mic.size(); ++i) {
    if (mic[i].finish) continue;
    EXPECT_EQ(mic[i].samples.size(), 320u);
    EXPECT_EQ(mic[i].t % 20, 0u);
  }
  EXPECT_EQ(shell.quit(), 0);
}

TEST_F(CaptureRelayProcess, TextKeepAddsAudioButNoUtteranceEndsAndAStopGivesUpAfterFourSeconds) {
  HelperShell shell({"--source", source});
  size_t started = openAndStart(shell, "text-keep");
  awaitSecondUtterance(shell, started);

  shell.command(Wire::In::stop);
  size_t asked = shell.awaitKind(Kind::askTranscribed, started);
  Clock::time_point askedAt = Clock::now();
  size_t ended = shell.awaitKind(Kind::ended, asked, 10s);
  auto waited = Clock::now() - askedAt;
  EXPECT_GE(waited, 3900ms);
  EXPECT_LT(waited, 6s);
  std::vector<std::string> logs = shell.logs(asked);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs[0], "transcriber: the app's transcriber did not say it was done in 4 s; ending");
  // A late answer changes nothing.
  shell.command(Wire::In::transcribed, "");

  std::vector<Packet> packets = shell.packets();
  EXPECT_EQ(testing::text(packets[ended]), "the shell said stop");
  EXPECT_GT(countOf(packets, Kind::frame), 0u);
  EXPECT_GT(countOf(packets, Kind::relayFrame), 0u);
  EXPECT_GE(countOf(packets, Kind::relayFinish), 3u);  // one utterance end, two at the stop
  EXPECT_EQ(countOf(packets, Kind::utteranceEnd), 0u);
  EXPECT_EQ(shell.quit(), 0);
  EXPECT_EQ(countOf(shell.packets(), Kind::ended), 1u);
}

}  // namespace
}  // namespace brimlow
