/*
 * Checks the test helpers themselves: word error counts against hand-worked cases, and a
 * synthesised script against its own layout and against each sentence recorded alone. The script
 * test needs the speech tools and is skipped without them, while the word error test works on
 * plain strings.
 */
#include <gtest/gtest.h>

#include <algorithm>

#include "Support/FliteScript.h"
#include "Support/SpeechFixtures.h"
#include "Support/WordErrors.h"

namespace brimlow::fixtures {
namespace {

TEST(WordErrorsTest, CountsEachKindOfError) {
  struct Case {
    const char* reference;
    const char* hypothesis;
    int substitutions, deletions, insertions;
  };
  // Case and punctuation do not count as errors. In the contraction case "we'll" stands against
  // two words, which costs one substitution and one insertion.
  const Case cases[] = {
      {"the meeting starts at noon", "The meeting, starts at NOON.", 0, 0, 0},
      {"the meeting starts at noon", "a meeting starts at noon", 1, 0, 0},
      {"the meeting starts at noon", "meeting starts noon", 0, 2, 0},
      {"the meeting starts", "so the meeting starts now", 0, 0, 2},
      {"send the report", "send a the report today", 0, 0, 2},
      {"we'll go", "we will go", 1, 0, 1},
      {"", "", 0, 0, 0},
  };
  for (const Case& c : cases) {
    const WordErrors errors = wordErrors(std::string(c.reference), std::string(c.hypothesis));
    EXPECT_EQ(errors.substitutions, c.substitutions) << c.hypothesis;
    EXPECT_EQ(errors.deletions, c.deletions) << c.hypothesis;
    EXPECT_EQ(errors.insertions, c.insertions) << c.hypothesis;
  }
  // One substitution (b to x) and one deletion (d) over four reference words give 2 / 4.
  EXPECT_DOUBLE_EQ(wordErrors(std::string("a b c d"), std::string("a x c")).rate(), 0.5);
  // An empty reference leaves no word count to divide by, yet one extra word must still score 1.0.
  EXPECT_DOUBLE_EQ(wordErrors(std::string(""), std::string("noise")).rate(), 1.0);
}

TEST(FliteScriptTest, PlacesSentencesBetweenExactZeros) {
  if (!speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  // At 16000 Hz the lead is 8000 samples and each gap 16000, the numbers expected below.
  const ScriptLayout layout{.sampleRate = 16000, .leadSeconds = 0.5, .gapSeconds = 1.0};
  const FliteScript script = fliteScript(meetingSentences(), layout);
  ASSERT_EQ(script.lines.size(), 3u);
  EXPECT_EQ(script.lines.front().start, 8000);
  EXPECT_EQ(int64_t(script.samples.size()), script.lines.back().end + 16000);
  for (size_t i = 0; i < script.lines.size(); ++i) {
    const auto& line = script.lines[i];
    EXPECT_GT(line.onset, line.start);
    EXPECT_LT(line.onset, line.start + 8000);  // flite leads in with well under half a second
    // Before the first sentence the zeros run from sample 0, later from the end of the sentence
    // before.
    const int64_t gapStart = i == 0 ? 0 : script.lines[i - 1].end;
    EXPECT_TRUE(std::all_of(script.samples.begin() + gapStart, script.samples.begin() + line.start,
                            [](float s) { return s == 0.0f; }));
    // The sentence's own samples are where the line says, unchanged by joining.
    const auto own = speechSamples(flite(line.text, line.voice, 16000));
    ASSERT_EQ(int64_t(own.size()), line.end - line.start);
    EXPECT_TRUE(std::equal(own.begin(), own.end(), script.samples.begin() + line.start));
  }
  // A second request is the same script.
  EXPECT_EQ(fliteScript(meetingSentences(), layout).path, script.path);
}

}  // namespace
}  // namespace brimlow::fixtures
