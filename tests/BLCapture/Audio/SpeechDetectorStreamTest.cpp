// The stream's windowing over a scripted detector: decimation, context, pending samples, state
// hand-over and failed runs.
#include <gtest/gtest.h>

#include <numeric>
#include <stdexcept>

#include "BLCapture/Audio/SpeechDetector.h"

namespace brimlow {
namespace {

// Answers run n with probability n / 10 and a state of n everywhere; scripted runs fail.
struct ScriptedDetector : SpeechDetector {
  // The input and state are recorded before the run can fail, so failed runs count too and n
  // starts at 1. After a failure in run 2 the next answer is therefore 0.3, not 0.2.
  Output run(std::span<const float> input, std::span<const float> state) override {
    inputs.emplace_back(input.begin(), input.end());
    states.emplace_back(state.begin(), state.end());
    const auto n = static_cast<float>(inputs.size());
    if (inputs.size() == failingRun) throw std::runtime_error("scripted failure");
    // Half the expected state size, with a probability no good run gives here, so a wrongly
    // accepted answer would be noticed.
    if (inputs.size() == malformedRun) return Output{0.99f, std::vector<float>(128, 0.0f)};
    return Output{n / 10, std::vector<float>(kStateSize, n)};
  }
  std::vector<std::vector<float>> inputs;
  std::vector<std::vector<float>> states;
  // Run numbers start at 1, so 0 means that no run fails.
  size_t failingRun = 0;
  size_t malformedRun = 0;
};

// 48 kHz samples whose three-sample means are 0, 1, 2, ...
std::vector<float> triples(size_t count, float firstMean = 0) {
  // Each triple is mean - 0.25, mean, mean + 0.25. Averaging gives whole numbers exactly, while
  // taking the first or last sample of a triple would be off by 0.25. A later call continues the
  // ramp through `firstMean`.
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = firstMean + static_cast<float>(i / 3) + (static_cast<float>(i % 3) - 1) * 0.25f;
  }
  return samples;
}

TEST(SpeechDetectorStream, AWindowCompletesOnTheSecondFrame) {
  ScriptedDetector detector;
  SpeechDetector::Stream stream(detector);
  // 960 samples make 320 means, short of the 512 a window needs, so the detector is not run and
  // the initial 0 is returned.
  EXPECT_EQ(stream.process(triples(960)), 0.0f);
  EXPECT_EQ(stream.pendingCount(), 320u);
  EXPECT_TRUE(detector.inputs.empty());

  // 320 pending and 320 new make 640: one window of 512 runs and 128 stay pending.
  EXPECT_EQ(stream.process(triples(960, 320)), 0.1f);
  EXPECT_EQ(stream.pendingCount(), 128u);
  ASSERT_EQ(detector.inputs.size(), 1u);
  // The input is 576 long: 64 samples of context, zero before the first window, then the 512 new
  // ones.
  std::vector<float> expected(64, 0.0f);
  for (int mean = 0; mean < 512; ++mean) expected.push_back(static_cast<float>(mean));
  EXPECT_EQ(detector.inputs[0], expected);
  EXPECT_EQ(detector.states[0], std::vector<float>(256, 0.0f));
  EXPECT_EQ(stream.probability(), 0.1f);
}

TEST(SpeechDetectorStream, LeftoverSamplesOfACallAreDropped) {
  ScriptedDetector detector;
  SpeechDetector::Stream stream(detector);
  std::vector<float> first = triples(961);
  // 961 samples are 320 triples and one over. The large value would stand out if it were carried
  // into the next call's first mean.
  first[960] = 1000.0f;
  stream.process(first);
  EXPECT_EQ(stream.pendingCount(), 320u);
  stream.process(triples(962, 320));
  EXPECT_EQ(stream.pendingCount(), 128u);
  ASSERT_EQ(detector.inputs.size(), 1u);
  EXPECT_EQ(detector.inputs[0][64 + 320], 320.0f) << "the 961st sample never reached a window";
  // Two samples make no triple, so nothing becomes pending and the last probability is returned
  // again.
  EXPECT_EQ(stream.process(std::vector<float>(2, 5.0f)), 0.1f);
  EXPECT_EQ(stream.pendingCount(), 128u);
}

TEST(SpeechDetectorStream, CarriesStateAndContextFromWindowToWindow) {
  ScriptedDetector detector;
  SpeechDetector::Stream stream(detector);
  // 4608 samples make 1536 means, so three windows run within one call and the last one's answer
  // stands.
  stream.process(triples(512 * 3 * 3));
  ASSERT_EQ(detector.inputs.size(), 3u);
  EXPECT_EQ(detector.states[1], std::vector<float>(256, 1.0f));
  EXPECT_EQ(detector.states[2], std::vector<float>(256, 2.0f));
  EXPECT_TRUE(std::equal(detector.inputs[0].end() - 64, detector.inputs[0].end(),
                         detector.inputs[1].begin()));
  EXPECT_EQ(detector.inputs[1][64], 512.0f);
  EXPECT_EQ(stream.probability(), 0.3f);
}

TEST(SpeechDetectorStream, AFailedOrMalformedRunKeepsTheLastAnswerButMovesTheContextOn) {
  for (bool malformed : {false, true}) {
    ScriptedDetector detector;
    (malformed ? detector.malformedRun : detector.failingRun) = 2;
    SpeechDetector::Stream stream(detector);
    stream.process(triples(512 * 3));
    // The second run gives neither 0.2 nor the malformed 0.99: the first answer stays.
    EXPECT_EQ(stream.process(triples(512 * 3, 512)), 0.1f) << malformed;
    EXPECT_EQ(stream.process(triples(512 * 3, 1024)), 0.3f) << malformed;
    ASSERT_EQ(detector.inputs.size(), 3u);
    // State and context part ways after a failure: the third run gets the state of run 1 but the
    // last 64 samples of window 2, because the audio has moved on regardless.
    EXPECT_EQ(detector.states[2], std::vector<float>(256, 1.0f)) << "state of the last good run";
    EXPECT_TRUE(std::equal(detector.inputs[1].end() - 64, detector.inputs[1].end(),
                           detector.inputs[2].begin()))
        << "context of the failed window";
  }
}

}  // namespace
}  // namespace brimlow
