// Feeding: conversion, inserted silence around utterance ends, the finalize positions asked
// for, and what the transcriber stops doing once its analyzer is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <thread>

#include "Support/ManualClock.h"
#include "tests/BLCapture/Transcription/TranscriberHarness.h"

namespace brimlow::testing {
namespace {

using namespace std::chrono_literals;

// Lengths of the runs of exact zeros and of non-zero samples, in order: {sound, silence, ...}.
std::vector<std::pair<bool, size_t>> runsOf(const std::vector<float>& samples) {
  std::vector<std::pair<bool, size_t>> runs;
  for (float s : samples) {
    const bool silent = s == 0.0f;
    if (runs.empty() || runs.back().first != silent) runs.emplace_back(silent, 0);
    runs.back().second += 1;
  }
  return runs;
}

TEST(DeviceTranscriberFeed, SixteenKilohertzBuffersCarryWhatTheConverterGives) {
  TranscriberHarness h(AudioFormat::standard(16000, 1));
  h.make();
  h.start();
  h.feedFrames(50, 0);
  h.finish();
  auto analyzer = h.analyzer();
  ASSERT_TRUE(analyzer->waitForInputEnd());
  // A second at 48 kHz comes out as about a second at 16 kHz, less the converter's latency.
  EXPECT_GE(analyzer->fedFrames(), 16000 - 160);
  EXPECT_LE(analyzer->fedFrames(), 16000);
  for (const AudioFormat& format : analyzer->fedFormats()) {
    EXPECT_EQ(format, AudioFormat::standard(16000, 1));
  }
}

TEST(DeviceTranscriberFeed, StereoAnalyzerGetsTheSameSoundOnBothChannels) {
  TranscriberHarness h(AudioFormat{44100, 2, SampleFormat::float32, true});
  h.make();
  h.start();
  h.feedFrames(10, 0, 0.25f);
  h.finish();
  auto analyzer = h.analyzer();
  ASSERT_TRUE(analyzer->waitForInputEnd());
  EXPECT_GT(analyzer->fedFrames(), 4000);
  EXPECT_EQ(analyzer->fedFormats().front().channelCount, 2u);
}

TEST(DeviceTranscriberFeed, UtteranceEndsInsertSilenceAndAskForFinals) {
  struct Case {
    const char* name;
    bool finishes;
    int framesBefore;
    int ends;
    int framesAfter;
    std::vector<int64_t> finalizes;             // positions at 48 kHz
    std::vector<std::pair<bool, size_t>> runs;  // sound/silence runs fed
  };
  const Case cases[] = {
      {"end before any frame", true, 0, 1, 2, {}, {{false, 1920}}},
      {"one end",
       true,
       5,
       1,
       2,
       {4800 - 960},
       {{false, 4800}, {true, 48000 + 48000}, {false, 1920}}},
      // The second end is a second later (the silence moved on); the next frame owes one
      // second only.
      {"two ends, no frame between",
       true,
       5,
       2,
       1,
       {3840, 3840 + 48000},
       {{false, 4800}, {true, 3 * 48000}, {false, 960}}},
      {"finishes off", false, 5, 1, 2, {}, {{false, 4800}, {true, 48000}, {false, 1920}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriberHarness h;
    HarnessOptions options;
    options.finishes = c.finishes;
    h.make(options);
    h.start();
    h.feedFrames(c.framesBefore, 0);
    for (int i = 0; i < c.ends; ++i) h.transcriber->endUtterance();
    if (!c.finalizes.empty()) {
      ASSERT_TRUE(h.analyzer()->waitForFinalizes(c.finalizes.size()));
    }
    h.feedFrames(c.framesAfter, 1000);
    h.finish();
    auto analyzer = h.analyzer();
    ASSERT_TRUE(analyzer->waitForInputEnd());
    std::vector<int64_t> asked;
    for (const speech::MediaTime& through : analyzer->finalizeRequests()) {
      EXPECT_EQ(through.timescale, 48000);
      asked.push_back(through.value);
    }
    std::sort(asked.begin(), asked.end());  // each finalize runs as a task of its own
    EXPECT_EQ(asked, c.finalizes);
    EXPECT_EQ(runsOf(analyzer->fedSamples()), c.runs);
  }
}

TEST(DeviceTranscriberFeed, FailedFinalizeIsLogged) {
  TranscriberHarness h;
  ScriptedAnalyzer::Behaviour behaviour;
  behaviour.finalizeFails = "busy";
  h.engine.setAnalyzerBehaviour(behaviour);
  h.make();
  h.start();
  h.feedFrames(101, 0);  // the end lands at 2.0 s
  const size_t logged = transcriberLog().size();
  h.transcriber->endUtterance();
  EXPECT_TRUE(transcriberLog().awaitContains("transcriber: finalize through 2.0 s: busy", logged));
}

TEST(DeviceTranscriberFeed, FramesFedBeforeStartAreReadOnceItStarts) {
  TranscriberHarness h;
  h.make();
  h.feedFrames(3, 0);
  h.start();
  ASSERT_TRUE(h.analyzer()->waitForFed(3 * 960));
  h.finish();
}

TEST(DeviceTranscriberFeed, AnalyzerThatDidNotStartIsHandedNothingMore) {
  TranscriberHarness h;
  ScriptedAnalyzer::Behaviour behaviour;
  behaviour.startFails = "no decoder";
  h.engine.setAnalyzerBehaviour(behaviour);
  h.make();
  const size_t logged = transcriberLog().size();
  h.start(0);
  EXPECT_TRUE(transcriberLog().awaitContains("transcriber ch0: did not start: no decoder", logged));
  h.feedFrames(5, 0);
  h.transcriber->endUtterance();
  h.finish();
  EXPECT_TRUE(h.analyzer()->finalizeRequests().empty());
}

TEST(DeviceTranscriberFeed, AfterTheResultsEndNothingMoreIsHandedOver) {
  TranscriberHarness h;
  h.make();
  h.start(1);
  h.feedFrames(5, 0);
  ASSERT_TRUE(h.analyzer()->waitForFed(5 * 960));
  const size_t logged = transcriberLog().size();
  h.analyzer()->emit(speech::SpeechFailure{"decoder lost"});
  EXPECT_TRUE(
      transcriberLog().awaitContains("transcriber ch1: results ended: decoder lost", logged));
  h.feedFrames(50, 100);
  h.transcriber->endUtterance();
  h.finish();
  ASSERT_TRUE(h.analyzer()->waitForInputEnd());
  EXPECT_EQ(h.analyzer()->fedFrames(), 5 * 960);
}

TEST(DeviceTranscriberFeed, FinishOfAnUnstartedTranscriberFinishesTheAnalyzerAndReturns) {
  TranscriberHarness h;
  h.make();
  h.finish();
  EXPECT_TRUE(h.analyzer()->finishRequested());
}

TEST(DeviceTranscriberFeed, FinishDoesNotWaitForAnAnalyzerThatNeverStarts) {
  TranscriberHarness h;
  ScriptedAnalyzer::Behaviour behaviour;
  behaviour.startHeld = true;
  h.engine.setAnalyzerBehaviour(behaviour);
  h.make();
  auto clock = std::make_shared<ManualClock>(1'000'000'000);
  h.transcriber->setClock(clock);
  h.start();
  h.feedFrames(5, 0);
  std::thread finishing([&] { h.finish(); });  // returns after the start wait
  clock->awaitArmings(1);
  clock->advance(DeviceTranscriber::kStartWait);
  finishing.join();
  const size_t logged = transcriberLog().size();
  h.analyzer()->releaseStart("too late");
  // The late start logs from the pool: wait for it while the process-wide hook is still there.
  EXPECT_TRUE(transcriberLog().awaitContains("transcriber ch1: did not start: too late", logged));
}

TEST(DeviceTranscriberFeed, FinishWaitsForTheLastLines) {
  TranscriberHarness h;
  h.make();
  h.start();
  h.feedFrames(50, 0);
  h.analyzer()->playAtEnd(final48({{"last", 0.1, 0.5}}));
  h.finish();
  // Delivered before finish returned: no waiting here.
  auto lines = h.lines.all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].text, "last");
}

}  // namespace
}  // namespace brimlow::testing
