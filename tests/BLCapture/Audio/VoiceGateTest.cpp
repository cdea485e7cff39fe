/*
 * Feeds VoiceGate frames of one constant value, so that a frame's RMS is known in advance, and
 * checks the events push() returns. Frames last 20 ms, so a time is the frame's index times 20.
 * The helper cut() pushes one frame at a time and sorts the events into frames, ends and levels;
 * tests that need the samples or the exact event order call push() themselves. A scripted detector
 * stands in where the speech probability matters; without one the gate decides by energy.
 */
#include "BLCapture/Audio/VoiceGate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brimlow {
namespace {

using GateEvents::Frame;
using GateEvents::Level;
using GateEvents::UtteranceEnd;

std::vector<float> frameOf(float value) {
  return std::vector<float>(VoiceGate::kFrameSamples, value);
}

// Answers the probabilities it was given, in turn, and remembers the frames it saw.
class ScriptedStream : public SpeechStream {
 public:
  explicit ScriptedStream(std::vector<float>* seen = nullptr) : seen_(seen) {}
  // Returned for each frame until the test changes it.
  float probability = 0;
  float process(std::span<const float> frame) override {
    if (seen_) seen_->assign(frame.begin(), frame.end());
    return probability;
  }

 private:
  // Borrowed and may be null. The vector must outlive the gate that owns this stream, and it holds
  // the latest frame only, since process() replaces its contents.
  std::vector<float>* seen_;
};

// Frame events and utterance ends only, with their times.
struct Cut {
  std::vector<int64_t> frameTimes;
  std::vector<bool> speech;
  std::vector<int64_t> ends;
  // Indexes into the frames of one cut() call, not times; they begin at 0 again with the next
  // call.
  std::vector<size_t> levelFrames;
};

Cut cut(VoiceGate& gate, const std::vector<float>& rmsPerFrame) {
  Cut result;
  for (size_t i = 0; i < rmsPerFrame.size(); ++i) {
    // One push can return frames held back from earlier pushes, so a frame is placed by its own
    // time and not by i.
    for (const GateEvent& event : gate.push(frameOf(rmsPerFrame[i]))) {
      if (auto* frame = std::get_if<Frame>(&event)) {
        result.frameTimes.push_back(frame->t);
        result.speech.push_back(frame->speech);
      } else if (auto* end = std::get_if<UtteranceEnd>(&event)) {
        result.ends.push_back(end->t);
      } else {
        result.levelFrames.push_back(i);
      }
    }
  }
  return result;
}

std::vector<int64_t> timesFrom(int64_t firstMs, int count) {
  std::vector<int64_t> times;
  for (int i = 0; i < count; ++i) times.push_back(firstMs + 20 * i);
  return times;
}

constexpr float kLoud = 0.1f;

TEST(VoiceGateTest, PadsAnIsolatedSpeechFrameWithPreRollAndHangOver) {
  VoiceGate gate(15, 0.012f, nullptr, 0, false, 0);
  std::vector<float> rms(40, 0.0f);
  rms.push_back(kLoud);  // frame 40, at 800 ms
  rms.resize(rms.size() + 30, 0.0f);
  const Cut result = cut(gate, rms);

  // 15 frames of pre-roll, the speech frame and 15 of hang-over make 31. The first is 800 - 15 *
  // 20 = 500 ms, and the end carries the time of the last one, 500 + 30 * 20 = 1100 ms.
  EXPECT_EQ(result.frameTimes, timesFrom(500, 31));
  std::vector<bool> speech(31, false);
  speech[15] = true;
  EXPECT_EQ(result.speech, speech);
  EXPECT_EQ(result.ends, std::vector<int64_t>{1100});
}

TEST(VoiceGateTest, SpeechDuringTheHangOverContinuesTheUtterance) {
  VoiceGate gate(3, 0.012f, nullptr, 0, false, 0);
  const Cut result = cut(gate, {0, 0, 0, 0, kLoud, 0, 0, kLoud, 0, 0, 0, 0, 0});
  // Pre-roll 1-3, speech 4, quiet 5-6, speech 7 (no replay), hang-over 8-10.
  EXPECT_EQ(result.frameTimes, timesFrom(20, 10));
  // Two quiet frames are fewer than the three pad frames, so the gap causes no end; the only one
  // is at frame 10.
  EXPECT_EQ(result.ends, std::vector<int64_t>{200});
}

TEST(VoiceGateTest, WithoutPadFramesOneQuietFrameEndsTheUtterance) {
  VoiceGate gate(0, 0.012f, nullptr, 0, false, 0);
  const Cut result = cut(gate, {0, 0, kLoud, 0, 0});
  // The quiet frame that ends the utterance is still passed on, marked as not speech.
  EXPECT_EQ(result.frameTimes, (std::vector<int64_t>{40, 60}));
  EXPECT_EQ(result.speech, (std::vector<bool>{true, false}));
  EXPECT_EQ(result.ends, std::vector<int64_t>{60});
}

TEST(VoiceGateTest, ReplaysOnlyTheQuietFramesThereWere) {
  VoiceGate gate(15, 0.012f, nullptr, 7, false, 0);
  const Cut result = cut(gate, {0, 0, 0, kLoud});
  // Counting starts at frame 7, hence 7 * 20 = 140 ms. Three quiet frames and the loud one make
  // four, although 15 could be replayed.
  EXPECT_EQ(result.frameTimes, timesFrom(140, 4));
}

TEST(VoiceGateTest, ReportsLevelsEveryTenthFrameEvenWhileDisabled) {
  VoiceGate gate(2, 0.012f, nullptr, 0, false, 0);
  std::vector<float> rms(35, 0.0f);
  rms[12] = kLoud;
  Cut result = cut(gate, std::vector<float>(rms.begin(), rms.begin() + 15));
  gate.setEnabled(false);
  std::vector<GateEvent> disabled;
  for (int i = 15; i < 35; ++i) {
    for (auto& event : gate.push(frameOf(0.25f))) disabled.push_back(event);
  }
  EXPECT_EQ(result.levelFrames, (std::vector<size_t>{0, 10}));
  // Frames 20 and 30, nothing else; the RMS is the frame's own.
  EXPECT_EQ(disabled, (std::vector<GateEvent>{Level{0.25f}, Level{0.25f}}));
  // Disabled frames still count towards the time: 35 * 20 = 700.
  EXPECT_EQ(gate.nextFrameTime(), 700);
}

TEST(VoiceGateTest, DisablingCutsTheUtteranceWithoutAnEndAndForgetsThePreRoll) {
  VoiceGate gate(5, 0.012f, nullptr, 0, false, 0);
  Cut before = cut(gate, {0, 0, kLoud, kLoud});
  EXPECT_EQ(before.frameTimes.size(), 4u);
  gate.setEnabled(false);
  Cut disabled = cut(gate, {kLoud, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_TRUE(disabled.frameTimes.empty());
  EXPECT_TRUE(disabled.ends.empty());
  EXPECT_FALSE(gate.speaking());
  gate.setEnabled(true);
  Cut after = cut(gate, {0, kLoud});
  // Twelve frames went by, so these are frames 12 and 13. Had the quiet frames from the disabled
  // stretch been kept, the list would start earlier.
  EXPECT_EQ(after.frameTimes, (std::vector<int64_t>{240, 260}));
}

TEST(VoiceGateTest, EnergyRuleNeedsThreeAndAHalfTimesTheFloorAndTheThreshold) {
  VoiceGate gate(0, 0.012f, nullptr, 0, false, 0);
  // 0.013 is over the threshold of 0.012, so it is 3.5 times the starting floor that holds it
  // back; 0.015 clears both. Neither frame moves the floor.
  EXPECT_TRUE(cut(gate, {0.013f}).frameTimes.empty());
  EXPECT_EQ(gate.noise(), VoiceGate::kStartNoise);
  EXPECT_EQ(cut(gate, {0.015f}).speech, std::vector<bool>{true});
  EXPECT_EQ(gate.noise(), VoiceGate::kStartNoise);

  // Quiet frames pull the floor down until the threshold itself is the bar.
  cut(gate, std::vector<float>(100, 0.001f));
  // 0.012 / 3.5 is about 0.0034. Below that, 3.5 times the floor is less than the threshold, so
  // 0.0119 fails and 0.0121 passes.
  EXPECT_LT(gate.noise(), 0.012f / 3.5f);
  EXPECT_TRUE(cut(gate, {0.0119f, 0, 0}).frameTimes.empty());
  EXPECT_EQ(cut(gate, {0.0121f}).speech, std::vector<bool>{true});
}

TEST(VoiceGateTest, DetectorRuleHasStrictBarsToStartAndToContinue) {
  struct Case {
    float rms;
    float startP;
    float keepP;
    bool starts;
    bool continues;
  };
  // An RMS of 0.01 is under the 0.012 given to the gate and still starts speech, so with a
  // detector that threshold is not the bar.
  const Case cases[] = {
      {0.0005f, 1.0f, 1.0f, false, false},  // too quiet, whatever the model says
      {0.01f, 0.5f, 0.0f, false, false},    // exactly 0.5 does not start
      {0.01f, 0.51f, 0.35f, true, false},   // exactly 0.35 does not continue
      {0.01f, 0.51f, 0.36f, true, true},
  };
  for (const Case& c : cases) {
    auto stream = std::make_unique<ScriptedStream>();
    // Stays valid after the move below, because the gate takes over the same object.
    ScriptedStream* script = stream.get();
    VoiceGate gate(0, 0.012f, std::move(stream), 0, false, 0);
    script->probability = c.startP;
    EXPECT_EQ(!cut(gate, {c.rms}).frameTimes.empty(), c.starts) << c.rms << " " << c.startP;
    script->probability = c.keepP;
    const Cut next = cut(gate, {c.rms});
    // A gate that did not start returns no frame, while one that stops returns a quiet frame; both
    // count as not continuing.
    EXPECT_EQ(!next.speech.empty() && next.speech[0], c.continues) << c.keepP;
  }
}

TEST(VoiceGateTest, LevelControlOnlyWithADetectorAndItShapesWhatLeaves) {
  EXPECT_FALSE(VoiceGate(0, 0.012f, nullptr, 0, true, 20).levelGainDB());
  EXPECT_FALSE(
      VoiceGate(0, 0.012f, std::make_unique<ScriptedStream>(), 0, false, 20).levelGainDB());

  std::vector<float> seen;
  auto stream = std::make_unique<ScriptedStream>(&seen);
  stream->probability = 1;
  VoiceGate plain(0, 0.012f, std::move(stream), 0, false, 20);
  auto events = plain.push(frameOf(0.01f));
  // Frame 0 also reports a level, and that event comes first, so the frame is at index 1.
  EXPECT_EQ(std::get<Frame>(events[1]).samples, frameOf(0.01f));

  stream = std::make_unique<ScriptedStream>(&seen);
  stream->probability = 1;
  VoiceGate levelled(0, 0.012f, std::move(stream), 0, true, 20);
  events = levelled.push(frameOf(0.01f));
  const auto& left = std::get<Frame>(events[1]).samples;
  // 20 dB is a factor of 10, so 0.01 becomes 0.1, within rounding.
  EXPECT_NEAR(left[100], 0.1f, 1e-6);  // +20 dB
  EXPECT_EQ(seen, left) << "the detector sees the levelled frame";
  EXPECT_NEAR(std::get<Level>(events[0]).rms, 0.1f, 1e-6) << "level after the gain";
  EXPECT_NEAR(*levelled.levelGainDB(), 20, 1e-5) << "speech at -40 dB wants 20 dB";
}

TEST(VoiceGateTest, FillsFramesAcrossCallsAndTreatsNonFiniteSamplesAsSilence) {
  std::vector<float> seen;
  auto stream = std::make_unique<ScriptedStream>(&seen);
  VoiceGate gate(0, 0.012f, std::move(stream), 0, false, 0);
  std::vector<float> samples(1000, 0.0f);
  samples[1] = std::numeric_limits<float>::quiet_NaN();
  samples[2] = std::numeric_limits<float>::infinity();
  samples[3] = -std::numeric_limits<float>::infinity();
  // A frame takes 960 samples, so 40 are left over. The next 919 make 959, one short, and the
  // single sample after that completes the second frame.
  auto events = gate.push(samples);
  ASSERT_EQ(events, std::vector<GateEvent>{Level{0}});
  EXPECT_EQ(seen, frameOf(0));
  EXPECT_TRUE(gate.push(std::vector<float>(919, 0.0f)).empty());
  EXPECT_EQ(gate.nextFrameTime(), 20);
  gate.push(std::vector<float>(1, 0.0f));
  EXPECT_EQ(gate.nextFrameTime(), 40);
}

TEST(VoiceGateTest, TimesStopAtTheLargestFrameIndexInsteadOfOverflowing) {
  VoiceGate gate(1, 0.012f, nullptr, std::numeric_limits<int64_t>::max(), false, 0);
  const Cut result = cut(gate, {0, kLoud, 0});
  // The largest multiple of 20 that fits. Pre-roll, speech and hang-over all get this time, as the
  // index cannot grow further.
  const int64_t last = std::numeric_limits<int64_t>::max() / 20 * 20;
  EXPECT_EQ(result.frameTimes, (std::vector<int64_t>{last, last, last}));
  // A negative start index is taken as 0.
  EXPECT_EQ(VoiceGate(0, 0.012f, nullptr, -5, false, 0).nextFrameTime(), 0);
}

}  // namespace
}  // namespace brimlow
