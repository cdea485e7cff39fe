// The text modes of the built helper over pipes, driven as the shell drives them, with the
// on-device transcriber hearing real speech: two looping flite recordings as the two channels.
// Kept to two short runs: each decodes two channels of speech in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "Support/FliteScript.h"
#include "Support/SpeechFixtures.h"
#include "Support/WordErrors.h"
#include "tests/BrimlowHelper/HelperShell.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HelperShell;
using testing::isKind;
using testing::LittleEndian;
using testing::Packet;
using Kind = WireOut::Kind;

constexpr int kRate = 48000;
constexpr uint32_t kSwitchAtMs = 600000;  // the switched session's clock starts here

const fixtures::ScriptLine kMine{"the meeting starts at noon on monday", "slt"};
const fixtures::ScriptLine kTheirs{"we will review the budget next week", "kal16"};

double spokenSeconds(const fixtures::ScriptLine& line) {
  fixtures::FliteScript alone = fixtures::fliteScript({line}, {.sampleRate = kRate});
  return double(alone.lines.at(0).end - alone.lines.at(0).start) / kRate;
}

// The two sides take turns, as in a call: the microphone's sentence first, the other side's
// after it, each file as long as the other so that they stay in turn as they loop.
const fixtures::FliteScript& microphone() {
  static const fixtures::FliteScript made = fixtures::fliteScript(
      {kMine},
      {.sampleRate = kRate, .leadSeconds = 0.5, .gapSeconds = spokenSeconds(kTheirs) + 1.5});
  return made;
}

const fixtures::FliteScript& computer() {
  static const fixtures::FliteScript made = fixtures::fliteScript(
      {kTheirs},
      {.sampleRate = kRate, .leadSeconds = spokenSeconds(kMine) + 1.5, .gapSeconds = 0.5});
  return made;
}

struct Timed {
  uint8_t channel = 0;
  uint32_t t = 0;
};

Timed timedPacket(const Packet& packet) {
  LittleEndian in(packet.payload);
  Timed timed;
  timed.channel = in.u8();
  timed.t = in.u32();
  return timed;
}

std::vector<json> lines(const std::vector<Packet>& packets, size_t from = 0) {
  std::vector<json> found;
  for (size_t i = from; i < packets.size(); ++i) {
    if (isKind(packets[i], Kind::line)) found.push_back(testing::clockedJSON(packets[i]));
  }
  return found;
}

bool linesOnBoth(const std::vector<Packet>& packets, size_t from, uint32_t since = 0) {
  bool seen[2] = {false, false};
  for (const json& line : lines(packets, from)) {
    if (line["t_start"].get<uint32_t>() >= since) seen[line["channel"].get<int>()] = true;
  }
  return seen[0] && seen[1];
}

// The words a channel's lines heard within one loop of its file from `from` ms, and whether
// every word's time lies inside the sentence (a little slack for the recogniser's frames).
void expectTheSentence(const std::vector<json>& all, int channel, const fixtures::FliteScript& file,
                       uint32_t from) {
  SCOPED_TRACE("channel " + std::to_string(channel));
  const int64_t loopMs = int64_t(file.samples.size()) * 1000 / kRate;
  const auto& sentence = file.lines.at(0);
  const int64_t startMs = sentence.start * 1000 / kRate, endMs = sentence.end * 1000 / kRate;
  std::vector<std::string> heard;
  for (const json& line : all) {
    if (line["channel"] != channel) continue;
    const int64_t start = line["t_start"].get<int64_t>() - from;
    if (start < 0 || start >= loopMs) continue;
    for (const json& word : line["words"]) {
      heard.push_back(word["text"]);
      const int64_t at = (word["t_start"].get<int64_t>() - from) % loopMs;
      EXPECT_GE(at, startMs - 150) << word.dump();
      EXPECT_LE(at, endMs + 150) << word.dump();
    }
  }
  auto errors = fixtures::wordErrors(fixtures::words(sentence.text), heard);
  EXPECT_LE(errors.rate(), 0.10) << errors.describe();
}

// Speaking notices at least 500 ms of capture time apart on each channel; words packets no
// more often than every 50 ms over the run.
void expectNoticesSpaced(const std::vector<Packet>& packets, size_t from, size_t to) {
  std::map<int, std::vector<uint32_t>> speaking, words;
  for (size_t i = from; i < to; ++i) {
    if (isKind(packets[i], Kind::speaking)) {
      Timed at = timedPacket(packets[i]);
      speaking[at.channel].push_back(at.t);
    } else if (isKind(packets[i], Kind::words)) {
      Timed at = timedPacket(packets[i]);
      words[at.channel].push_back(at.t);
    }
  }
  for (int channel : {0, 1}) {
    SCOPED_TRACE("channel " + std::to_string(channel));
    const auto& times = speaking[channel];
    ASSERT_FALSE(times.empty());
    for (size_t i = 1; i < times.size(); ++i) EXPECT_GE(times[i] - times[i - 1], 500u);
  }
  // Only the computer's sound gives words so far: the microphone's lines are not marked.
  EXPECT_TRUE(words[0].empty());
  const auto& times = words[1];
  ASSERT_FALSE(times.empty());
  EXPECT_TRUE(std::is_sorted(times.begin(), times.end()));
  EXPECT_LE(times.size(), (times.back() - times.front()) / 50 + 1);
}

// After the stop: the status, the transcribers' summary and the ended packet, in that order.
void expectStopOrder(HelperShell& shell, size_t stopAt) {
  size_t ended = shell.awaitKind(Kind::ended, stopAt);
  std::vector<Packet> all = shell.packets();
  size_t status = shell.awaitKind(Kind::status, stopAt);
  size_t summary = shell.await(
      [](const Packet& packet) {
        return isKind(packet, Kind::log) &&
               testing::text(packet).find(" finals had no word in them, ") != std::string::npos;
      },
      stopAt);
  EXPECT_LT(status, summary);
  EXPECT_LT(summary, ended);
  EXPECT_EQ(testing::text(all[ended]), "the shell said stop");
}

class CaptureTextProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
    shell.emplace(
        std::vector<std::string>{"--source", "file:" + microphone().path + "," + computer().path});
  }

  json open() {
    shell->command(Wire::In::open, R"({"transcribe": true})");
    const size_t opened = shell->awaitKind(Kind::opened);
    return testing::clockedJSON(shell->packets().at(opened));
  }

  std::optional<HelperShell> shell;
};

TEST_F(CaptureTextProcess, TextLinesMatchTheSpeechAndASwitchMakesNewTranscribers) {
  json opened = open();
  ASSERT_EQ(opened["transcribes"], true) << opened.dump();
  shell->command(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  shell->awaitKind(Kind::started);
  shell->await([&](const Packet&) { return linesOnBoth(shell->packets(), 0); }, 0, 40s);

  const size_t switchAt = shell->count();
  shell->command(Wire::In::switchMicrophone,
                 R"({"start_ms": )" + std::to_string(kSwitchAtMs) + "}");
  shell->await([&](const Packet&) { return linesOnBoth(shell->packets(), switchAt, kSwitchAtMs); },
               switchAt, 40s);
  const size_t stopAt = shell->count();
  shell->command(Wire::In::stop);
  expectStopOrder(*shell, stopAt);
  EXPECT_EQ(shell->quit(), 0);

  std::vector<Packet> all = shell->packets();
  std::vector<json> heard = lines(all);
  expectTheSentence(heard, 0, microphone(), 0);
  expectTheSentence(heard, 1, computer(), 0);
  expectTheSentence(heard, 0, microphone(), kSwitchAtMs);
  expectTheSentence(heard, 1, computer(), kSwitchAtMs);
  expectNoticesSpaced(all, 0, switchAt);
  for (const Packet& packet : all) {
    EXPECT_FALSE(isKind(packet, Kind::frame) || isKind(packet, Kind::utteranceEnd));
  }
  // The old transcribers' lines are all out before the new ones' first.
  bool renewed = false;
  for (const json& line : heard) {
    const bool isNew = line["t_start"].get<uint32_t>() >= kSwitchAtMs;
    EXPECT_FALSE(renewed && !isNew) << line.dump();
    renewed = renewed || isNew;
  }
  std::vector<std::string> said = shell->logs();
  EXPECT_EQ(std::count(said.begin(), said.end(), "transcriber: readiness ready"), 2);
  // What the shell shows the user names this computer and its recogniser, no other platform.
  said.push_back(opened.dump());
  for (const std::string& text : said) {
    for (const char* elsewhere : {"Mac", "Apple"}) {
      EXPECT_EQ(text.find(elsewhere), std::string::npos) << text;
    }
  }
}

TEST_F(CaptureTextProcess, TextKeepSendsAudioBesideTheLinesButNoUtteranceEnds) {
  open();
  shell->command(Wire::In::start, R"({"frame_ms": 60, "mode": "text-keep"})");
  shell->await([&](const Packet&) { return linesOnBoth(shell->packets(), 0); }, 0, 40s);
  const size_t stopAt = shell->count();
  shell->command(Wire::In::stop);
  expectStopOrder(*shell, stopAt);
  EXPECT_EQ(shell->quit(), 0);

  std::vector<Packet> all = shell->packets();
  std::map<int, int> frames;
  for (const Packet& packet : all) {
    if (isKind(packet, Kind::frame)) ++frames[timedPacket(packet).channel];
    EXPECT_FALSE(isKind(packet, Kind::utteranceEnd));
  }
  EXPECT_GT(frames[0], 0);
  EXPECT_GT(frames[1], 0);
  expectTheSentence(lines(all), 1, computer(), 0);
}

}  // namespace
}  // namespace brimlow
