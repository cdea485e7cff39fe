#include "Platform/Speech/PocketsphinxAnalyzer.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Speech/SpeechError.h"
#include "Support/FliteScript.h"
#include "Support/SpeechFixtures.h"
#include "Support/ThreadsNamed.h"
#include "Support/WordErrors.h"
#include "tests/Platform/Speech/SpeechRun.h"

namespace brimlow::speech {
namespace {

using testing::SpeechRun;
using testing::wordsOf;

class PocketsphinxAnalyzerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
    if (!DecoderSettings{}.modelReadable()) GTEST_SKIP() << "no pocketsphinx model";
  }
  PocketsphinxEngine engine;
};

TEST_F(PocketsphinxAnalyzerTest, HearsSentencesAtTheirPlacesWithFinalsAtThePauses) {
  const auto script = fixtures::fliteScript(fixtures::meetingSentences());
  SpeechRun run(engine);
  run.start();
  run.feed(script.samples);
  run.finish();
  EXPECT_FALSE(run.failure) << *run.failure;

  // One final per sentence, cut in the gap after it rather than at the end of input, and
  // each after at least one volatile guess with word times.
  const auto finals = run.finals();
  ASSERT_EQ(finals.size(), script.lines.size());
  size_t index = 0;
  bool guessed = false, timedGuess = false;
  std::vector<std::string> said, heard;
  for (const SpeechResult& result : run.results) {
    if (!result.isFinal) {
      guessed = true;
      timedGuess = timedGuess || !wordsOf(result).empty();
      continue;
    }
    const auto& line = script.lines[index++];
    SCOPED_TRACE(line.text + " / " + result.text());
    EXPECT_TRUE(guessed);
    guessed = false;
    const auto words = wordsOf(result);
    ASSERT_FALSE(words.empty());
    EXPECT_NEAR(double(words.front().start), double(line.onset), 0.060 * 16000);
    EXPECT_EQ(result.range.start.samples(16000), words.front().start);
    const int64_t cut = result.range.end().samples(16000);
    EXPECT_GT(cut, line.end);
    EXPECT_LE(cut, line.end + 16000);
    EXPECT_EQ(result.text().find("  "), std::string::npos);
    for (const auto& word : fixtures::words(line.text)) said.push_back(word);
    for (const auto& word : words) heard.push_back(word.text);
  }
  EXPECT_TRUE(timedGuess);
  const auto errors = fixtures::wordErrors(said, heard);
  EXPECT_LE(errors.rate(), 0.10) << errors.describe();
}

TEST_F(PocketsphinxAnalyzerTest, FinalizeInsideASentenceCutsThere) {
  const auto script = fixtures::fliteScript({{"the meeting starts at noon on monday", "slt"}});
  const auto& line = script.lines.front();
  const int64_t point = line.onset + 16000;  // a second into the sentence
  SpeechRun run(engine, {.volatileResults = false});
  run.start();
  // Asked before the audio is there: the analyzer cuts when decoding reaches the point. The
  // request runs on a loop of the test's own so it is surely asked before any audio is fed.
  rt::RunLoop asker;
  auto cutDone = rt::launch(asker, run.analyzer->finalize({point, 16000}));
  asker.runUntilIdle();
  run.feed(script.samples);
  asker.serveUntil([&] { return cutDone.isSettled(); });
  cutDone.wait();
  run.finish();

  const auto finals = run.finals();
  ASSERT_EQ(finals.size(), 2u) << run.results.size();
  EXPECT_EQ(finals[0].range.end().samples(16000), point);
  for (const auto& word : wordsOf(finals[0])) EXPECT_LE(word.end, point) << word.text;
  for (const auto& word : wordsOf(finals[1])) EXPECT_GE(word.start, point) << word.text;
  EXPECT_FALSE(wordsOf(finals[0]).empty());
  EXPECT_FALSE(wordsOf(finals[1]).empty());
  EXPECT_EQ(run.results.size(), 2u);  // no volatile results were asked for
}

// The energy of the 10 ms around a sample.
double energyAround(const std::vector<float>& samples, int64_t at) {
  double sum = 0;
  for (int64_t i = std::max<int64_t>(at - 80, 0); i < std::min<int64_t>(at + 80, samples.size());
       ++i) {
    sum += double(samples[i]) * samples[i];
  }
  return sum;
}

TEST_F(PocketsphinxAnalyzerTest, UnbrokenSpeechIsCutAtAQuietPointBeforeTheLimit) {
  const auto script = fixtures::fliteScript(
      {{"please send the report to the whole team and let us talk about the new design on monday",
        "awb"}});
  const std::vector<float>& samples = script.samples;
  // The utterance begins a tenth of a second before the first sample above silence.
  int64_t sound = 0;
  while (sound < int64_t(samples.size()) && std::abs(samples[sound]) * 32768 < 4.5f) ++sound;
  const int64_t begins = std::max<int64_t>(sound - 1600, 0);
  // A limit that ends on the loudest 10 ms of its last second, inside a word: a cut at the
  // limit itself would split that word.
  int64_t loud = begins + 3 * 16000;
  for (int64_t at = loud; at < begins + 4 * 16000; at += 160) {
    if (energyAround(samples, at) > energyAround(samples, loud)) loud = at;
  }
  const int64_t limit = loud - begins;
  ASSERT_LT(script.lines[0].end - begins, 2 * limit) << "the sentence needs two pieces only";

  SpeechRun run(engine, {.volatileResults = false, .audioTimeRange = true}, limit);
  run.start();
  run.feed(samples);
  run.finish();
  EXPECT_FALSE(run.failure) << *run.failure;
  const auto finals = run.finals();
  ASSERT_EQ(finals.size(), 2u) << run.results.size();
  const int64_t cut = finals[0].range.end().samples(16000);
  EXPECT_GE(cut, loud - 16000);
  EXPECT_LT(cut, loud);
  EXPECT_LT(energyAround(samples, cut), energyAround(samples, loud) / 20);

  std::vector<std::string> heard;
  for (const auto& word : wordsOf(finals[0])) {
    EXPECT_LE(word.end, cut) << word.text;
    heard.push_back(word.text);
  }
  for (const auto& word : wordsOf(finals[1])) {
    EXPECT_GE(word.start, cut) << word.text;
    heard.push_back(word.text);
  }
  const auto errors = fixtures::wordErrors(fixtures::words(script.lines[0].text), heard);
  EXPECT_LE(errors.rate(), 0.15) << errors.describe() << ": " << finals[0].text() << " | "
                                 << finals[1].text();
}

TEST_F(PocketsphinxAnalyzerTest, SilenceAloneGivesNoResults) {
  SpeechRun run(engine);
  run.start();
  std::vector<float> silence(16000 * 2, 0.0f);
  silence[8000] = 0.0001f;  // near-digital silence counts as silence
  run.feed(silence);
  // Through a point already decoded: nothing to cut, and it returns.
  run.wait(run.analyzer->finalize({16000, 16000}));
  run.finish();
  EXPECT_TRUE(run.results.empty());
  EXPECT_FALSE(run.failure);
}

TEST_F(PocketsphinxAnalyzerTest, ResultsEndWithAFailureWhenNeverStartedOrReleased) {
  {
    SpeechRun run(engine);
    run.input.finish();
    run.wait(run.analyzer->finalizeAndFinishThroughEndOfInput());
    run.collect();
    EXPECT_TRUE(run.results.empty());
    EXPECT_EQ(run.failure, "The speech analyzer never started.");
  }
  {
    SpeechRun run(engine);
    run.start();
    EXPECT_THROW(run.wait(run.analyzer->start(run.input)), SpeechError);
    run.analyzer.reset();  // released mid-way: nothing waits on the results for ever
    run.collect();
    EXPECT_EQ(run.failure, "The speech analyzer was released before it finished.");
    run.input.finish();
  }
}

TEST_F(PocketsphinxAnalyzerTest, TwoAnalyzersDecodeAtOnceOnThreadsOfTheirOwnThatEndWithTheWork) {
  const int before = fixtures::threadsNamed("speech.decode");
  const auto first = fixtures::fliteScript({{"we will review the budget next week", "kal16"}});
  const auto second = fixtures::fliteScript({{"thank you all for joining the call today", "awb"}});
  SpeechRun one(engine), two(engine);
  std::thread a([&] {
    one.start();
    one.feed(first.samples);
  });
  std::thread b([&] {
    two.start();
    two.feed(second.samples);
  });
  a.join();
  b.join();
  EXPECT_GE(fixtures::threadsNamed("speech.decode"), before + 2);
  std::thread c([&] { one.finish(); });
  two.finish();
  c.join();
  // Held analyzers keep no thread (nor its memory) once their results have ended, and answer
  // what is asked of them after that at once.
  EXPECT_TRUE(fixtures::threadsDropTo("speech.decode", before));
  one.wait(one.analyzer->finalize(MediaTime{160000, 16000}));
  one.wait(one.analyzer->finalizeAndFinishThroughEndOfInput());
  ASSERT_EQ(one.finals().size(), 1u);
  ASSERT_EQ(two.finals().size(), 1u);
  EXPECT_LE(fixtures::wordErrors(first.lines[0].text, one.finals()[0].text()).rate(), 0.15)
      << one.finals()[0].text();
  EXPECT_LE(fixtures::wordErrors(second.lines[0].text, two.finals()[0].text()).rate(), 0.15)
      << two.finals()[0].text();
}

TEST(PocketsphinxAnalyzerFormatTest, TakesOnlySixteenKilohertzMono) {
  PocketsphinxEngine engine;
  auto module = engine.makeModule("en-US", {});
  auto analyzer = engine.makeAnalyzer(module);
  for (AudioFormat format : {AudioFormat::standard(48000, 1), AudioFormat::standard(16000, 2)}) {
    EXPECT_THROW(rt::blockingWait(rt::WorkerPool::shared(), analyzer->prepareToAnalyze(format)),
                 SpeechError);
  }
}

TEST(UtteranceDecoderTest, KeepsOnlySpokenWords) {
  const std::pair<const char*, const char*> cases[] = {
      {"<s>", ""},          {"</s>", ""},           {"<sil>", ""},    {"(NULL)", ""},
      {"[NOISE]", ""},      {"[SPEECH]", ""},       {"noon", "noon"}, {"the(2)", "the"},
      {"read(10)", "read"}, {"o'clock", "o'clock"},
  };
  for (const auto& [entry, word] : cases) EXPECT_EQ(UtteranceDecoder::spokenWord(entry), word);
}

}  // namespace
}  // namespace brimlow::speech
