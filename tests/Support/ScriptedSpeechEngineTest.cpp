// The scripted engine is a fixture other tests lean on: its analyzer must play its cues at the
// right input position and end its results the way the seam promises.
#include "tests/Support/ScriptedSpeechEngine.h"

#include <gtest/gtest.h>

#include "Platform/Runtime/WorkerPool.h"

namespace brimlow::testing {
namespace {

using speech::ResultItem;
using speech::SpeechFailure;
using speech::SpeechResult;

// Blocks until the stream is finished, so it is called only after the analyzer has ended its
// results; before that it would hang.
std::vector<ResultItem> drain(speech::TranscriptionModule& module) {
  std::vector<ResultItem> items;
  while (auto item = module.results.nextBlocking()) items.push_back(std::move(*item));
  return items;
}

TEST(ScriptedSpeechEngine, PlaysCuesByInputPositionAndEndsAfterTheInput) {
  ScriptedSpeechEngine engine;
  auto module = engine.makeModule("en-US", {.volatileResults = true});
  auto analyzer = std::dynamic_pointer_cast<ScriptedAnalyzer>(engine.makeAnalyzer(module));
  // Due exactly at the end of the second buffer of 160 frames, so it must come out before the
  // result kept for the end.
  analyzer->playWhenFed(320, speechResult(false, {{"hello", 0.0, 0.01}}));
  analyzer->playAtEnd(speechResult(true, {{"hello", 0.0, 0.01}, {"there", 0.01, 0.02}}));

  rt::Stream<speech::AnalyzerInput> input;
  rt::blockingWait(rt::WorkerPool::shared(), analyzer->start(input));
  input.push({PCMBuffer::monoFloat(16000, std::vector<float>(160, 0.5f))});
  input.push({PCMBuffer::monoFloat(16000, std::vector<float>(160, 0.25f))});
  ASSERT_TRUE(analyzer->waitForFed(320));
  // No callback is set for finalize, so this request is recorded but adds no result; that is why
  // two items are expected below.
  rt::blockingWait(rt::WorkerPool::shared(), analyzer->finalize({320, 16000}));
  // The input has to finish first, because the next call waits for its end.
  input.finish();
  rt::blockingWait(rt::WorkerPool::shared(), analyzer->finalizeAndFinishThroughEndOfInput());

  std::vector<ResultItem> items = drain(*module);
  ASSERT_EQ(items.size(), 2u);
  EXPECT_FALSE(std::get<SpeechResult>(items[0]).isFinal);
  EXPECT_EQ(std::get<SpeechResult>(items[1]).text(), "hello there");
  EXPECT_EQ(analyzer->fedSamples().size(), 320u);
  // Frame 200 lies in the second buffer (160 to 319), which shows that the buffers are joined in
  // order.
  EXPECT_EQ(analyzer->fedSamples()[200], 0.25f);
  ASSERT_EQ(analyzer->finalizeRequests().size(), 1u);
  EXPECT_EQ(analyzer->finalizeRequests()[0].value, 320);
}

// Without the failure and the end of the results, drain() would block here: no reader thread
// exists to end them.
TEST(ScriptedSpeechEngine, ResultsOfAnAnalyzerThatNeverStartedEndWithAFailure) {
  ScriptedSpeechEngine engine;
  auto module = engine.makeModule("en-US", {});
  auto analyzer = engine.makeAnalyzer(module);
  rt::blockingWait(rt::WorkerPool::shared(), analyzer->finalizeAndFinishThroughEndOfInput());
  std::vector<ResultItem> items = drain(*module);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<SpeechFailure>(items[0]));
}

}  // namespace
}  // namespace brimlow::testing
