/*
 * Checks how a pause is judged: when the other side's run of speech began, which words a voice
 * verdict may send, and how pauses are counted. A fake transcriber supplies the heard voice and
 * the words, so each rule is tested without audio.
 */
#include "BLCapture/Transcription/PauseVerdicts.h"

#include <gtest/gtest.h>

#include <memory>

#include "BLCapture/Session/PipelineFakes.h"

namespace brimlow {
namespace {

using testing::FakeTranscriber;
using Known = TheirRun::Known;

// Every row notes a speaker with a voice start of 300 and a line start of 100. A run already going
// keeps its start of 40, and an unknown speaker neither ends it nor replaces "you"; it only turns
// nothingYet into notKnown.
TEST(PauseVerdictsTest, TheirRunStartsWithTheLineOrWithTheVoiceThatFollowsAnother) {
  struct Case {
    TheirRun before;
    std::optional<std::string> speaker;
    TheirRun after;
  };
  const Case cases[] = {
      {{std::nullopt, Known::nothingYet}, "them", {100, Known::them}},  // the line's start
      {{40, Known::them}, "them", {40, Known::them}},
      {{std::nullopt, Known::you}, "them", {300, Known::them}},  // the voice's own start
      {{std::nullopt, Known::notKnown}, "them", {300, Known::them}},
      {{40, Known::them}, "you", {std::nullopt, Known::you}},
      {{std::nullopt, Known::nothingYet}, std::nullopt, {std::nullopt, Known::notKnown}},
      {{40, Known::them}, std::nullopt, {40, Known::them}},
      {{std::nullopt, Known::you}, std::nullopt, {std::nullopt, Known::you}},
  };
  for (const Case& c : cases) {
    TheirRun run = c.before;
    run.note(c.speaker, 300, 100);
    EXPECT_EQ(run, c.after) << c.speaker.value_or("none") << " after " << int(c.before.last);
  }
}

// Only "them" with words to send gives a verdict without a reason against it.
TEST(PauseVerdictsTest, VoiceVerdictSendsOnlyTheWordsSinceTheirRunBegan) {
  struct Case {
    std::optional<HeardVoice> heard;
    bool judged;
    VoiceVerdict verdict;
  };
  const Case cases[] = {
      {std::nullopt, true, {std::nullopt, "", NotTheirs::notJudgedYet}},
      {std::nullopt, false, {std::nullopt, "", NotTheirs::tooShort}},
      {HeardVoice{"you", 5, 0, std::nullopt}, true, {"you", "", NotTheirs::noVoiceNear}},
      {HeardVoice{"you", 5, 0, NotTheirs::you}, true, {"you", "", NotTheirs::you}},
      {HeardVoice{std::nullopt, 5, 0, NotTheirs::voiceNotDecided},
       true,
       {std::nullopt, "", NotTheirs::voiceNotDecided}},
      {HeardVoice{"them", 5, 0, std::nullopt}, true, {"them", "since the line", std::nullopt}},
      {HeardVoice{"them", 5, 7, std::nullopt}, true, {"them", "", NotTheirs::heldBack}},
  };
  for (const Case& c : cases) {
    FakeTranscriber transcriber(true, true);
    transcriber.heard = c.heard;
    transcriber.judged = c.judged;
    // Words exist only from 0 on, so the row that asks from 7 finds none and is held back.
    transcriber.since[0] = "since the line";
    PauseVerdicts verdicts;
    EXPECT_EQ(verdicts.voiceVerdict(transcriber), c.verdict);
  }
}

// Taking a snapshot must change nothing: two in a row are equal, and the unsure pause is still
// owed afterwards.
TEST(PauseVerdictsTest, TheSnapshotCountsAnOwedPauseWithoutGivingItUp) {
  FakeTranscriber transcriber(true, true);
  transcriber.soFar = "words";
  PauseVerdicts verdicts;
  EXPECT_FALSE(verdicts.pauseWithWords(transcriber));
  PauseVoices expected;
  expected.withWords = 1;
  expected.unsure = 1;
  expected.notTheirs[NotTheirs::notJudgedYet] = 1;
  EXPECT_EQ(verdicts.snapshot(), expected);
  EXPECT_EQ(verdicts.snapshot(), expected);
  EXPECT_TRUE(verdicts.owed());
}

}  // namespace
}  // namespace brimlow
