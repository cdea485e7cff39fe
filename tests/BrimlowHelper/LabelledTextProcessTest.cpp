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
#include "Support/FliteScript.h"
#include "Support/SpeakerModels.h"
#include "Support/SpeechFixtures.h"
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
constexpr const char* kMale = "awb";
constexpr const char* kFemale = "en-us+f4";

// The male voice is flite's, whose words the recogniser hears well; the female one espeak-ng's,
// pitched high: the test speaker model tells them apart on 1.5 s windows.
fixtures::Speech speech(const std::string& text, const char* voice, int rate = kRate) {
  if (voice == kMale) return fixtures::flite(text, voice, rate);
  return {fixtures::Speech::Engine::espeak, voice, text, 90, -1, rate};
}

struct Turn {
  std::string text;
  const char* voice;
  double gapSeconds;  // quiet after it; none: the next voice cuts in
};

// Turns long enough to be judged on their own, as a voice that speaks up shortly after
// another is otherwise taken to be the same; the third cuts in on the second with no pause, so
// the recogniser hears them as one stretch.
const Turn kTurns[] = {
    {"the meeting starts at noon on monday and we will talk about the budget for the year", kMale,
     1.2},
    {"we will review the plans for next week before we decide on the new office", kFemale, 0},
    {"please send the report to everyone before the meeting so they can read it", kMale, 1.2},
    {"let us talk about the new design and the numbers for this quarter", kFemale, 1.5},
};
constexpr size_t kCutIn = 2;  // the turn that cuts in

struct Spoken {
  const char* voice;
  int64_t startMs, endMs;
};

struct MicrophoneFile {
  std::string path;
  std::vector<Spoken> spoken;
  int64_t lengthMs = 0;
};

// A recording without the quiet around it, its speech at the level the microphone's level
// control steers to (-20 dB): a gain that moves changes every bin of the test model at once.
std::vector<float> leveled(std::vector<float> samples) {
  const int64_t first = fixtures::firstSound(samples);
  int64_t last = int64_t(samples.size());
  while (last > first && std::fabs(samples[last - 1]) < 0.02f) --last;
  std::vector<float> said(samples.begin() + first, samples.begin() + last);
  double power = 0;
  size_t counted = 0;
  for (size_t at = 0; at + 960 <= said.size(); at += 960) {
    double frame = 0;
    for (size_t i = at; i < at + 960; ++i) frame += double(said[i]) * said[i];
    if (frame / 960 < 0.012 * 0.012) continue;
    power += frame;
    counted += 960;
  }
  const auto gain = float(0.1 / std::sqrt(power / double(counted)));
  for (float& sample : said) sample *= gain;
  return said;
}

const MicrophoneFile& microphone() {
  static const MicrophoneFile made = [] {
    MicrophoneFile file;
    std::vector<float> all(kRate / 2, 0.0f);
    for (const Turn& turn : kTurns) {
      std::vector<float> said = leveled(fixtures::speechSamples(speech(turn.text, turn.voice)));
      const int64_t start = int64_t(all.size());
      all.insert(all.end(), said.begin(), said.end());
      file.spoken.push_back({turn.voice, start * 1000 / kRate, int64_t(all.size()) * 1000 / kRate});
      all.insert(all.end(), size_t(std::llround(turn.gapSeconds * kRate)), 0.0f);
    }
    file.lengthMs = int64_t(all.size()) * 1000 / kRate;
    file.path = (fixtures::fixtureDirectory() / "turns-microphone.wav").string();
    AudioFile::write(file.path, all, kRate, 1);
    return file;
  }();
  return made;
}

std::string quietFile() {
  const std::string path = (fixtures::fixtureDirectory() / "turns-quiet.wav").string();
  AudioFile::write(path, std::vector<float>(size_t(kRate) * 2, 0.0f), kRate, 1);
  return path;
}

// The test model, centred on one clip of each voice, and the user's print from a recording of
// the male voice that the run never plays.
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
    // A few sentences a voice, their voiced audio alone, as the labeller embeds it.
    auto voiced = [](const char* voice, std::initializer_list<const char*> texts) {
      std::vector<float> all;
      for (const char* text : texts) {
        const std::vector<float> said = leveled(fixtures::speechSamples(speech(text, voice)));
        all.insert(all.end(), said.begin(), said.end());
      }
      return SpeakerLabeler::gatherVoiced(heard(all, voice), {}, {}, 1.0).value();
    };
    const std::vector<float> male =
        voiced(kMale, {"our group will present the quarterly results on thursday",
                       "the new building opens in the spring after a long delay",
                       "i would rather keep the old schedule for another month"});
    const std::vector<float> female =
        voiced(kFemale, {"i would like to move the deadline to the end of the month",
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
const Spoken* turnOf(const json& line, const MicrophoneFile& file) {
  std::map<const Spoken*, int> votes;
  for (const json& word : line["words"]) {
    const int64_t middle =
        (word["t_start"].get<int64_t>() + word["t_end"].get<int64_t>()) / 2 % file.lengthMs;
    for (const Spoken& spoken : file.spoken) {
      if (middle >= spoken.startMs - 150 && middle <= spoken.endMs + 150) ++votes[&spoken];
    }
  }
  const Spoken* best = nullptr;
  for (const auto& [spoken, count] : votes) {
    if (!best || count > votes[best]) best = spoken;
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
  const MicrophoneFile& file = microphone();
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
  const Spoken& last = file.spoken.back();
  shell->await(
      [&](const Packet& packet) {
        if (!isKind(packet, Kind::line)) return false;
        const json line = testing::clockedJSON(packet);
        return line["channel"] == 0 && line["t_end"].get<int64_t>() >= last.startMs + 500;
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
    const Spoken* turn = turnOf(line, file);
    if (line["speaker"].is_null() || !turn) continue;
    ++marked;
    const std::string expected = turn->voice == kMale ? "you" : "them";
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
  const int64_t turnMs = file.spoken.at(kCutIn).startMs;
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
