// A text-mode run of the built helper over pipes whose microphone lines are marked by voice, as
// the shell drives it: the microphone file takes turns between a male and a female voice,
// the user's print is taken from another recording of the male voice, and the test speaker
// model is named in the voices settings. One short run: the file plays in real time.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "BLCapture/Audio/EchoProcessor.h"
#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "BLCapture/Transcription/SpeakerLabeler.h"
#include "Platform/Audio/AudioFile.h"
#include "Support/SpeakerModels.h"
#include "Support/SpeechFixtures.h"
#include "Support/TurnsRecording.h"
#include "tests/BrimlowHelper/HelperShell.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HelperShell;
using testing::isKind;
using testing::Packet;
using Kind = WireOut::Kind;

constexpr int kRate = 48000;
using fixtures::TurnVoice;

// Turns long enough to be judged on their own, as a voice that speaks up shortly after
// another is otherwise taken to be the same; the third cuts in on the second with no pause, so
// the recogniser hears them as one stretch.
const fixtures::TurnsRecording& microphone() {
  static const fixtures::TurnsRecording made = fixtures::turnsRecording({
      {"the meeting starts at noon on monday and we will talk about the budget for the year",
       TurnVoice::male, 1.2},
      {"we will review the plans for next week before we decide on the new office",
       TurnVoice::female, 0},
      {"please send the report to everyone before the meeting so they can read it", TurnVoice::male,
       1.2},
      {"let us talk about the new design and the numbers for this quarter", TurnVoice::female, 1.5},
  });
  return made;
}
constexpr size_t kCutIn = 2;  // the turn that cuts in

int64_t ms(int64_t samples) {
  return samples * 1000 / kRate;
}

std::string quietFile() {
  const std::string path = (fixtures::fixtureDirectory() / "turns-quiet.wav").string();
  AudioFile::write(path, std::vector<float>(size_t(kRate) * 2, 0.0f), kRate, 1);
  return path;
}

// The test model, centred on a few sentences of each voice, and the user's print from those
// of the male voice, which the run never plays.
struct Voices {
  std::filesystem::path model;
  std::vector<float> print;
};

// 48 kHz speech as the helper's labeller hears it: through the echo processing with its noise
// suppression (nothing playing), then at 16 kHz.
std::vector<float> heard(const std::vector<float>& samples, const std::string& name) {
  std::unique_ptr<EchoProcessor> processor = EchoProcessor::makeWebRtc(kRate, true);
  std::vector<float> processed, frame(960), silence(960);
  for (size_t at = 0; at + 960 <= samples.size(); at += 960) {
    std::fill(silence.begin(), silence.end(), 0.0f);
    processor->processRender(silence);
    processor->processCapture(std::span(samples).subspan(at, 960), frame);
    processed.insert(processed.end(), frame.begin(), frame.end());
  }
  const auto base = fixtures::fixtureDirectory() / name;
  AudioFile::write(base.string() + "-48k.wav", processed, kRate, 1);
  fixtures::runQuietly("sox " + fixtures::shellQuoted(base.string() + "-48k.wav") + " -r 16000 " +
                       fixtures::shellQuoted(base.string() + "-16k.wav"));
  return AudioFile::readMono(base.string() + "-16k.wav");
}

const Voices& voices() {
  static const Voices made = [] {
    // The voiced audio alone, as the labeller embeds it.
    auto voiced = [](TurnVoice voice, const std::vector<std::string>& texts) {
      const std::vector<float> said = fixtures::voiceSentences(voice, texts, kRate);
      return SpeakerLabeler::gatherVoiced(heard(said, voice == TurnVoice::male ? "male" : "female"),
                                          {}, {}, 1.0)
          .value();
    };
    const std::vector<float> male =
        voiced(TurnVoice::male, {"our group will present the quarterly results on thursday",
                                 "the new building opens in the spring after a long delay",
                                 "i would rather keep the old schedule for another month"});
    const std::vector<float> female =
        voiced(TurnVoice::female, {"i would like to move the deadline to the end of the month",
                                   "the customer asked for a second proposal by friday",
                                   "we should hire two more people for the support team"});
    Voices voices;
    voices.model = fixtures::voiceModel({male, female});
    voices.print = SpeakerEmbedder(voices.model).embed(male).value();
    return voices;
  }();
  return made;
}

std::vector<json> microphoneLines(const std::vector<Packet>& packets, size_t from, size_t to) {
  std::vector<json> found;
  for (size_t i = from; i < to; ++i) {
    if (!isKind(packets[i], Kind::line)) continue;
    json line = testing::clockedJSON(packets[i]);
    if (line["channel"] == 0) found.push_back(std::move(line));
  }
  return found;
}

// The turn the line's words mostly lie in, or none when they are outside every turn.
const fixtures::TurnsRecording::Spoken* turnOf(const json& line) {
  const fixtures::TurnsRecording& file = microphone();
  const int64_t lengthMs = ms(int64_t(file.samples.size()));
  std::map<size_t, int> votes;
  for (const json& word : line["words"]) {
    const int64_t middle =
        (word["t_start"].get<int64_t>() + word["t_end"].get<int64_t>()) / 2 % lengthMs;
    for (size_t i = 0; i < file.turns.size(); ++i) {
      if (middle >= ms(file.turns[i].start) - 150 && middle <= ms(file.turns[i].end) + 150) {
        ++votes[i];
      }
    }
  }
  const fixtures::TurnsRecording::Spoken* best = nullptr;
  int most = 0;
  for (const auto& [turn, count] : votes) {
    if (count > most) {
      best = &file.turns[turn];
      most = count;
    }
  }
  return best;
}

class LabelledTextProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
    if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
    shell.emplace(
        std::vector<std::string>{"--source", "file:" + microphone().path + "," + quietFile()});
  }

  std::optional<HelperShell> shell;
};

TEST_F(LabelledTextProcess, MicrophoneLinesAreMarkedByVoiceAndSplitAtATurn) {
  const json open = {{"transcribe", true},
                     {"voices",
                      {{"channel", 0},
                       {"model", voices().model.string()},
                       {"print", {{"vector", voices().print}}}}}};
  shell->command(Wire::In::open, open.dump());
  const size_t openedAt = shell->awaitKind(Kind::opened);
  const json opened = testing::clockedJSON(shell->packets().at(openedAt));
  ASSERT_EQ(opened["labels_by_voice"], json::array({0})) << opened.dump();
  shell->command(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  shell->awaitKind(Kind::started);
  // Until the last turn's line is in: the file has played once.
  const int64_t lastStartMs = ms(microphone().turns.back().start);
  shell->await(
      [&](const Packet& packet) {
        if (!isKind(packet, Kind::line)) return false;
        const json line = testing::clockedJSON(packet);
        return line["channel"] == 0 && line["t_end"].get<int64_t>() >= lastStartMs + 500;
      },
      0, 60s);
  const size_t stopAt = shell->count();
  shell->command(Wire::In::stop);
  const size_t ended = shell->awaitKind(Kind::ended, stopAt);
  EXPECT_EQ(shell->quit(), 0);
  const std::vector<Packet> all = shell->packets();
  const std::vector<json> lines = microphoneLines(all, 0, ended);
  ASSERT_FALSE(lines.empty());

  // The male voice is the user's, the female the other side's.
  int marked = 0, right = 0;
  for (const json& line : lines) {
    const fixtures::TurnsRecording::Spoken* turn = turnOf(line);
    if (line["speaker"].is_null() || !turn) continue;
    ++marked;
    const std::string expected = turn->voice == TurnVoice::male ? "you" : "them";
    if (line["speaker"] == expected) ++right;
  }
  EXPECT_GE(marked, 3) << ::testing::PrintToString(lines);
  EXPECT_GE(right * 5, marked * 4)
      << right << " of " << marked << " right; " << ::testing::PrintToString(lines);

  // Each voice's label goes out once a line of that voice is out, and both sides are labelled.
  std::set<int64_t> voicesSeen;
  std::set<std::string> speakers;
  for (size_t i = 0; i < ended; ++i) {
    if (isKind(all[i], Kind::line)) {
      const json line = testing::clockedJSON(all[i]);
      if (line["channel"] == 0 && !line["voice"].is_null())
        voicesSeen.insert(line["voice"].get<int64_t>());
    } else if (isKind(all[i], Kind::voiceLabel)) {
      const json label = testing::clockedJSON(all[i]);
      EXPECT_EQ(label["channel"], 0);
      EXPECT_TRUE(voicesSeen.contains(label["voice"].get<int64_t>())) << label.dump();
      if (label["into"].is_null() && label["speaker"].is_string())
        speakers.insert(label["speaker"]);
    }
  }
  EXPECT_EQ(speakers, (std::set<std::string>{"them", "you"}));

  // Where the female voice hands over to the male one with no pause, one line ends and the next
  // begins: the recogniser heard one stretch, the turn split it.
  const int64_t turnMs = ms(microphone().turns.at(kCutIn).start);
  bool split = false;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const json& before = lines[i];
    const json& after = lines[i + 1];
    const int64_t boundary = after["words"].empty() ? after["t_start"].get<int64_t>()
                                                    : after["words"][0]["t_start"].get<int64_t>();
    if (std::abs(boundary - turnMs) > 800) continue;
    split = !before["words"].empty() && before["words"][0]["t_start"].get<int64_t>() < turnMs - 800;
    if (split) break;
  }
  EXPECT_TRUE(split) << "the turn at " << turnMs << " ms; " << ::testing::PrintToString(lines);

  // At the stop: the status, the summaries, the end fold's packets when it folded any voice,
  // and the ended packet last; no voice label after it.
  std::vector<std::string> said = shell->logs(stopAt);
  const auto folded = std::find_if(said.begin(), said.end(), [](const std::string& line) {
    return line.starts_with("voices folded at the end: ");
  });
  size_t joined = 0;
  for (size_t i = stopAt; i < all.size(); ++i) {
    if (!isKind(all[i], Kind::voiceLabel)) continue;
    EXPECT_LT(i, ended);
    if (!testing::clockedJSON(all[i])["into"].is_null()) ++joined;
  }
  if (folded != said.end()) {
    EXPECT_GT(joined, 0u) << *folded;
  }
  EXPECT_EQ(testing::text(all[ended]), "the shell said stop");
}

}  // namespace
}  // namespace brimlow
