#include <gtest/gtest.h>

#include "BLCapture/Transcription/WordsClip.h"

namespace brimlow {
namespace {

std::string repeat(const std::string& s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(ClipWordsTest, FoldsLineFeedsAndTrimsSpacesAndTabsOnly) {
  EXPECT_EQ(clipWords("  hello\nworld  "), "hello world");
  EXPECT_EQ(clipWords(" \n \n "), "");
  EXPECT_EQ(clipWords("\t\u00A0word\u2003\t"), "word");  // tab, no-break and em spaces are Zs
  EXPECT_EQ(clipWords("\rword\r"), "\rword\r");          // carriage returns stay
}

TEST(ClipWordsTest, KeepsTheLast600Scalars) {
  EXPECT_EQ(clipWords("a" + repeat("b", 600)), repeat("b", 600));
  // The kept 600 begin with a space, which is trimmed too.
  EXPECT_EQ(clipWords("a " + repeat("b", 599)), repeat("b", 599));
  // "e" + combining acute is two scalars: the clip may cut between them.
  std::string cut = clipWords("e\u0301" + repeat("x", 599));
  EXPECT_EQ(cut, "\u0301" + repeat("x", 599));
}

TEST(ClipWordsTest, InvalidUtf8ComesOutValid) {
  EXPECT_EQ(clipWords("ok\xFF"), "ok\uFFFD");
}

WordsSoFar timedWords() {
  WordsSoFar words;
  words.update("one two three four", false,
               std::vector<WordsSoFar::Start>{{0, 100}, {4, 200}, {8, 300}, {14, 400}}, 0);
  return words;
}

TEST(WordsSoFarTest, TextAfterPositionFollowsWordStarts) {
  WordsSoFar words = timedWords();
  EXPECT_EQ(words.text(250, false), "three four");
  EXPECT_EQ(words.text(350, false), "");  // three words lie before the position
  EXPECT_EQ(words.text(50, false), "one two three four");
  EXPECT_EQ(words.text(450, false), "");
}

TEST(WordsSoFarTest, OffsetsCountUserPerceivedCharacters) {
  WordsSoFar words;
  // "é" written as e + combining mark is one character.
  words.update("ce\u0301 la vie", false, std::vector<WordsSoFar::Start>{{0, 0}, {3, 10}}, 0);
  EXPECT_EQ(words.text(5, false), "la vie");
  words.update("ab", false, std::vector<WordsSoFar::Start>{{0, 0}, {9, 10}}, 0);
  EXPECT_EQ(words.text(5, false), "");  // offset past the end
}

TEST(WordsSoFarTest, WithoutTwoTimedWordsOnlySettledTextCounts) {
  WordsSoFar words;
  words.update(" some words ", false, std::vector<WordsSoFar::Start>{{1, 100}}, 0);
  EXPECT_EQ(words.text(999, true), "some words");
  EXPECT_EQ(words.text(0, false), "");
  words.update("", false, std::nullopt, std::nullopt);
  EXPECT_EQ(words.text(0, true), "");
}

TEST(WordsSoFarTest, FinalResultClears) {
  WordsSoFar words = timedWords();
  words.update("ignored", true, std::vector<WordsSoFar::Start>{{0, 1}}, 5);
  EXPECT_EQ(words.unsettled, "");
  EXPECT_FALSE(words.starts);
  EXPECT_FALSE(words.begins);
}

TEST(WordsGatherTest, CoalescesAndNeverRepeats) {
  auto same = [](const std::string& s) { return s; };
  WordsGather gather;
  EXPECT_TRUE(gather.offer("hel"));
  EXPECT_FALSE(gather.offer("hello"));
  EXPECT_EQ(gather.take(true, same), "hello");
  EXPECT_EQ(gather.take(true, same), std::nullopt);  // nothing pending

  EXPECT_TRUE(gather.offer("hello"));
  EXPECT_EQ(gather.take(true, same), std::nullopt);  // same as sent

  gather.offer("");
  EXPECT_EQ(gather.take(true, same), std::nullopt);
  EXPECT_EQ(gather.sent, "");
  gather.offer("hello");
  EXPECT_EQ(gather.take(true, same), "hello");  // sent again after the empty text

  gather.offer("later");
  EXPECT_EQ(gather.take(false, same), std::nullopt);
  EXPECT_FALSE(gather.newest);
}

}  // namespace
}  // namespace brimlow
