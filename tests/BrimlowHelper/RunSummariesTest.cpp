/*
 * Pins the exact sentences built from a run's tallies, and the cases where there is nothing to
 * say. Each function takes plain counts and returns an optional string, empty for an empty
 * argument. Since whole strings are compared, a change of wording or punctuation has to be made
 * here too.
 */
#include "BrimlowHelper/RunSummaries.h"

#include <gtest/gtest.h>

namespace brimlow {
namespace {

TEST(RunSummaries, PauseSummaryNeedsAPauseWithWordsOrWaitingForThem) {
  EXPECT_EQ(pauseVoicesSummary({}), std::nullopt);

  PauseVoices waited;
  // Pauses without words are enough for a sentence; the "not theirs" part is left out while its
  // tally is empty.
  waited.noWordsYet = 2;
  EXPECT_EQ(pauseVoicesSummary(waited),
            "voice at pauses: the microphone paused with words 0 times: 0 went up as theirs, 0 "
            "had no verdict, 0 were the user's; with no words yet 2 times");

  PauseVoices tally;
  tally.withWords = 5;
  tally.theirs = 2;
  tally.unsure = 1;
  tally.yours = 1;
  tally.notTheirs = {{NotTheirs::you, 1}, {NotTheirs::tooShort, 2}};
  tally.noWordsYet = 3;
  EXPECT_EQ(pauseVoicesSummary(tally),
            "voice at pauses: the microphone paused with words 5 times: 2 went up as theirs, 1 "
            "had no verdict, 1 were the user's; not theirs: " +
                tally.summary() + "; with no words yet 3 times");
}

TEST(RunSummaries, TranscriberSummarySumsEveryReaderEvenWhenAllAreZero) {
  EXPECT_EQ(transcriberFinalsSummary({}), std::nullopt);
  EXPECT_EQ(transcriberFinalsSummary({{}, {}}),
            "transcriber: 0 finals had no word in them, 0 went out with the words so far; 0 "
            "results held an utterance end between their words; 0 were cut");
  // Each column is added over the four readers: 1+10+0+1 = 12, 2+20+0+1 = 23, 3+30+1+1 = 35,
  // 4+40+0+1 = 45.
  EXPECT_EQ(transcriberFinalsSummary({{1, 2, 3, 4}, {10, 20, 30, 40}, {0, 0, 1, 0}, {1, 1, 1, 1}}),
            "transcriber: 12 finals had no word in them, 23 went out with the words so far; 35 "
            "results held an utterance end between their words; 45 were cut");
}

TEST(RunSummaries, FoldedVoicesNameEachVoiceAndTheOneItJoined) {
  EXPECT_EQ(foldedVoicesSummary({}), std::nullopt);
  // The second value is printed before the arrow and the last one after it; a last value left as
  // {} prints as 0.
  EXPECT_EQ(foldedVoicesSummary({{0, 3, std::nullopt, 1}, {0, 4, "them", 2}, {0, 6, {}, {}}}),
            "voices folded at the end: 3\u21921 4\u21922 6\u21920");
}

}  // namespace
}  // namespace brimlow
