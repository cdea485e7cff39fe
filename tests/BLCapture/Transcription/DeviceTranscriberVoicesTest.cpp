// The voice paths of a labelling device transcriber over the scripted engine (16 kHz mono):
// audio kept and handed to voice turns, lines labelled and split at turns, voice labels after
// their lines, and the voice questions of the pauses.
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "BLCapture/Transcription/SpeakerLabeler.h"
#include "tests/BLCapture/Transcription/TranscriberHarness.h"
#include "tests/Support/FakeEmbedding.h"

namespace brimlow::testing {
namespace {

constexpr double kUser = 200;   // the user's voice, as a tone
constexpr double kOther = 700;  // the other side's

struct VoicesRig {
  VoicesRig() {
    transcriberLog();
    fake.add(kUser, {1, 0});
    fake.add(kOther, {0, 1});
    SpeakerPrint print;
    print.vector = {1, 0};
    labeler = std::make_shared<SpeakerLabeler>(fake.operation(), print);
    transcriber =
        rt::blockingWait(rt::WorkerPool::shared(),
                         DeviceTranscriber::make("en-US", {}, true, true, true, labeler, engine));
  }
  ~VoicesRig() {
    if (started) rt::blockingWait(rt::WorkerPool::shared(), transcriber->finish());
  }

  void start() {
    started = true;
    transcriber->start(
        0,
        [this](TranscribedLine line) -> rt::Task<void> {
          const std::string text = line.text;
          lines.add(std::move(line));
          delivered.add("line " + text);
          co_return;
        },
        [this](VoiceLabel label) -> rt::Task<void> {
          labels.add(label);
          delivered.add("label " + std::to_string(label.voice));
          co_return;
        });
  }

  // `seconds` of a tone in 20 ms frames at 48 kHz, letting voice turns keep up as in a call.
  void speak(double hz, double seconds) {
    std::vector<float> frame(960);
    const int frames = static_cast<int>(std::lround(seconds * 50));
    for (int f = 0; f < frames; ++f) {
      for (size_t i = 0; i < frame.size(); ++i) {
        const double at = static_cast<double>(fed + i) / 48000;
        frame[i] = static_cast<float>(0.1 * std::sin(2 * std::numbers::pi * hz * at));
      }
      transcriber->feed(frame, static_cast<int64_t>(fed / 48));
      fed += frame.size();
      if (f % 25 == 24) transcriber->settleVoices();
    }
    transcriber->settleVoices();
  }

  fixtures::FakeEmbedding fake;
  std::shared_ptr<SpeakerLabeler> labeler;
  ScriptedSpeechEngine engine;
  std::shared_ptr<DeviceTranscriber> transcriber;
  bool started = false;
  size_t fed = 0;
  Collected<TranscribedLine> lines;
  Collected<VoiceLabel> labels;
  Collected<std::string> delivered;
};

TEST(DeviceTranscriberVoices, LinesAreSplitAtTheTurnAndLabelledByVoice) {
  VoicesRig rig;
  ASSERT_TRUE(rig.transcriber->labelsVoices());
  rig.start();
  rig.speak(kUser, 3);
  rig.speak(kOther, 3);
  // The turn is marked at 3.25 s; "fox" begins a sentence 0.15 s before it.
  rig.engine.lastAnalyzer()->emit(speechResult(true,
                                               {{"alpha", 0.1, 0.5},
                                                {"bravo", 0.6, 1.0},
                                                {"charlie", 1.1, 1.5},
                                                {"delta", 1.6, 2.0},
                                                {"echo.", 2.1, 2.5},
                                                {"fox", 3.1, 3.5},
                                                {"golf", 3.6, 4.0},
                                                {"hotel", 4.1, 4.5}},
                                               0.0, 6.0));
  auto delivered = rig.delivered.await(4);
  EXPECT_EQ(delivered, (std::vector<std::string>{"line alpha bravo charlie delta echo.", "label 1",
                                                 "line fox golf hotel", "label 2"}));
  auto lines = rig.lines.all();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].speaker, "you");
  EXPECT_EQ(lines[0].voice, 1);
  EXPECT_EQ(lines[0].tEnd, 3120);  // through the frame before the first word after the turn
  EXPECT_EQ(lines[1].speaker, "them");
  EXPECT_EQ(lines[1].voice, 2);
  EXPECT_EQ(lines[1].tStart, 3100);
  EXPECT_EQ(rig.labels.all(),
            (std::vector<VoiceLabel>{{0, 1, "you", std::nullopt}, {0, 2, "them", std::nullopt}}));

  // The voice heard now is the other side's, from the turn on.
  EXPECT_EQ(rig.transcriber->heardVoice(), (HeardVoice{"them", 52000, 52000, std::nullopt}));
  EXPECT_EQ(rig.transcriber->speakerNow(), "them");
  EXPECT_TRUE(rig.transcriber->judgedYet());
}

TEST(DeviceTranscriberVoices, SpeechTooShortToJudgeIsNotJudgedYet) {
  VoicesRig rig;
  rig.start();
  EXPECT_EQ(rig.transcriber->heardVoice(), std::nullopt);
  EXPECT_TRUE(rig.transcriber->judgedYet());
  rig.transcriber->speechResumed(0);
  rig.speak(kUser, 0.6);
  rig.speak(0, 0.2);
  rig.transcriber->quiet(200);
  rig.transcriber->settleVoices();
  EXPECT_FALSE(rig.transcriber->judgedYet());
  // Long enough once it goes on: judged as one piece at the next quiet.
  rig.transcriber->speechResumed(200);
  rig.speak(kUser, 1.2);
  rig.speak(0, 0.2);
  rig.transcriber->quiet(200);
  rig.transcriber->settleVoices();
  EXPECT_TRUE(rig.transcriber->judgedYet());
  // No voice is known yet, so the voice heard is nobody's.
  std::optional<HeardVoice> heard = rig.transcriber->heardVoice();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->speaker, std::nullopt);
  EXPECT_EQ(heard->notTheirs, NotTheirs::noVoiceNear);
}

}  // namespace
}  // namespace brimlow::testing
