/*
 * Pins the exact wording and the value rules of small capture records: error descriptions, encoded
 * frames, the reasons a voice was not counted as theirs, and the tally of those reasons. The
 * wording is compared letter by letter, so changing a sentence means changing it here too.
 */
#include <gtest/gtest.h>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Core/EncodedFrame.h"
#include "BLCapture/Core/NotTheirs.h"
#include "BLCapture/Transcription/PauseVoices.h"

namespace brimlow {
namespace {

TEST(CaptureErrorTest, DescriptionsAreExact) {
  EXPECT_EQ(CaptureError::encoder(-50).description(), "The audio encoder could not start (-50).");
  // A status of 0 is printed like any other.
  EXPECT_EQ(CaptureError::encoder(0).description(), "The audio encoder could not start (0).");
  EXPECT_EQ(CaptureError::systemAudioDenied(-1).description(),
            "The meeting's audio could not be captured (-1). Allow Brimlow in System Settings → "
            "Privacy & Security → Screen & System Audio Recording.");
  EXPECT_EQ(CaptureError::audio("").description(), "");
  EXPECT_EQ(CaptureError::audio("No microphone.").description(), "No microphone.");
  EXPECT_EQ(CaptureError::microphoneDenied().description(),
            "Microphone access was refused. Allow it in System Settings → Privacy & Security → "
            "Microphone.");
  // what() must give the same text as description(), for code that catches a plain std::exception.
  EXPECT_STREQ(CaptureError::encoder(7).what(), "The audio encoder could not start (7).");
}

TEST(CaptureRecordsTest, FramesDifferingOnlyInBytesAreNotEqual) {
  EncodedFrame a{1, 5, {1, 2}, 40};
  EncodedFrame b{1, 5, {1, 3}, 40};
  EXPECT_NE(a, b);
  EXPECT_EQ(a, (EncodedFrame{1, 5, {1, 2}, 40}));
}

TEST(NotTheirsTest, TextsRoundTripExactly) {
  // Each reason in the table must have a text of its own, or the way back would give a different
  // reason.
  for (NotTheirs reason : kAllNotTheirs) EXPECT_EQ(notTheirsFromText(text(reason)), reason);
  EXPECT_EQ(text(NotTheirs::nearTheUser), "near the user's voice");
  EXPECT_EQ(text(NotTheirs::heldBack), "held for a final line");
  // The match is exact: a capital letter is enough to find nothing.
  EXPECT_EQ(notTheirsFromText("The user's"), std::nullopt);
  EXPECT_EQ(notTheirsFromText(""), std::nullopt);
}

TEST(PauseVoicesTest, SummaryOrdersByCountThenTableOrder) {
  PauseVoices tally;
  // The largest count comes first, and the two reasons tied at 2 keep their table order.
  tally.notTheirs = {{NotTheirs::you, 5}, {NotTheirs::tooShort, 2}, {NotTheirs::lineOutFirst, 2}};
  EXPECT_EQ(tally.summary(), "the user's 5, too short to judge 2, line out first 2");
  // A reason with a count of zero is left out, so the summary is empty.
  tally.notTheirs = {{NotTheirs::heldBack, 0}};
  EXPECT_EQ(tally.summary(), "");
  EXPECT_EQ(PauseVoices().summary(), "");
}

TEST(PauseVoicesTest, SumAddsFieldsAndMergesReasons) {
  PauseVoices a;
  a.withWords = 1;
  a.notTheirs = {{NotTheirs::noVoiceNear, 1}};
  PauseVoices b;
  b.withWords = 2;
  b.theirs = 1;
  b.noWordsYet = 3;
  b.notTheirs = {{NotTheirs::noVoiceNear, 2}, {NotTheirs::you, 1}};
  PauseVoices sum = a + b;
  EXPECT_EQ(sum.withWords, 3);
  EXPECT_EQ(sum.theirs, 1);
  EXPECT_EQ(sum.noWordsYet, 3);
  // The shared reason adds up, 1 + 2 = 3, and the one found only in the second tally is carried
  // over.
  EXPECT_EQ(sum.notTheirs,
            (std::map<NotTheirs, int64_t>{{NotTheirs::noVoiceNear, 3}, {NotTheirs::you, 1}}));
}

TEST(PauseVoicesTest, CountFilesUnderYoursOrUnsure) {
  PauseVoices tally;
  // The label "you" decides: the voice is filed under the user's and the reason passed with it is
  // ignored.
  tally.count("you", NotTheirs::noVoiceNear);
  tally.count("them", NotTheirs::lineOutFirst);
  // With neither label nor reason it counts as unsure and as not judged yet.
  tally.count(std::nullopt, std::nullopt);
  EXPECT_EQ(tally.yours, 1);
  EXPECT_EQ(tally.unsure, 2);
  EXPECT_EQ(tally.notTheirs,
            (std::map<NotTheirs, int64_t>{
                {NotTheirs::you, 1}, {NotTheirs::lineOutFirst, 1}, {NotTheirs::notJudgedYet, 1}}));
}

}  // namespace
}  // namespace brimlow
