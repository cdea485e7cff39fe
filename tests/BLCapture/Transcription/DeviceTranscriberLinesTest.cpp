// Results into lines: timeline look-ups, cuts and held ends at recorded utterance ends, words
// so far, and the fill of a wordless final. The analyzer runs at 48 kHz so that frame k of
// the feed covers positions 960k to 960k + 959.
#include <gtest/gtest.h>

#include "tests/BLCapture/Transcription/TranscriberHarness.h"

namespace brimlow::testing {
namespace {

using Word = TranscribedLine::Word;
using HeldEnd = DeviceTranscriber::HeldEnd;

HarnessOptions settledOnly() {
  HarnessOptions options;
  options.finishes = false;
  return options;
}

HarnessOptions withVolatile() {
  HarnessOptions options;
  options.volatileResults = true;
  return options;
}

// 101 frames from t = 1000 and an utterance end: the end lands at 2.0 s, followed by a second
// of silence stamped 3000 (the last frame's time).
void feedToAnEndAtTwoSeconds(TranscriberHarness& h) {
  h.feedFrames(101, 1000);
  h.transcriber->endUtterance();
}

TEST(DeviceTranscriberLines, ResultWithoutEndsIsOneLineOverItsWholeRange) {
  TranscriberHarness h;
  h.make();
  h.start(1);
  h.feedFrames(100, 1000);
  h.analyzer()->emit(final48({{"good", 0.5, 0.8}, {"morning", 0.9, 1.3}}, 0.2, 1.5));
  auto lines = h.lines.await(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].channel, 1);
  EXPECT_EQ(lines[0].text, "good morning");
  EXPECT_EQ(lines[0].tStart, 1200);  // the range's start, not the first word's
  EXPECT_EQ(lines[0].tEnd, 2500);
  EXPECT_EQ(lines[0].words, (std::vector<Word>{{"good", 1500, 1800}, {"morning", 1900, 2300}}));
  EXPECT_FALSE(lines[0].speaker || lines[0].voice || lines[0].voiceScore || lines[0].voiceAlike);
}

TEST(DeviceTranscriberLines, RecordedEndInsideAResultCutsItAndIsReportedAsHeld) {
  TranscriberHarness h;
  h.make(settledOnly());
  Collected<HeldEnd> held;
  h.transcriber->setOnHeld([&](HeldEnd end) { held.add(end); });
  h.start();
  feedToAnEndAtTwoSeconds(h);
  h.feedFrames(50, 3020);
  h.analyzer()->emit(
      final48({{"one", 1.2, 1.6}, {"two", 1.8, 2.1}, {"three", 2.4, 2.8}}, 1.0, 2.9));
  auto lines = h.lines.await(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "one");
  EXPECT_EQ(lines[0].tStart, 2000);
  EXPECT_EQ(lines[0].tEnd, 2800);  // at "two"'s start, which comes before the end
  EXPECT_EQ(lines[0].words, (std::vector<Word>{{"one", 2200, 2600}}));
  EXPECT_EQ(lines[1].text, "two three");
  EXPECT_EQ(lines[1].tStart, 2800);
  EXPECT_EQ(lines[1].tEnd, 3020);
  // Inside the inserted second a position takes the last real frame's time; a word whose
  // look-ups land in one frame lasts one frame.
  EXPECT_EQ(lines[1].words, (std::vector<Word>{{"two", 2800, 3020}, {"three", 3000, 3020}}));
  EXPECT_EQ(held.all(), (std::vector<HeldEnd>{{-200, 100, 400}}));
  EXPECT_EQ(h.transcriber->heldCounts(), (DeviceTranscriber::HeldCounts{1, 1}));
}

TEST(DeviceTranscriberLines, EndBeforeTheFirstWordNeitherCutsNorHoldsAndIsDropped) {
  TranscriberHarness h;
  h.make(settledOnly());
  h.start();
  feedToAnEndAtTwoSeconds(h);
  h.feedFrames(50, 3020);
  h.analyzer()->emit(final48({{"later", 2.5, 2.7}, {"on", 2.8, 2.9}}));
  // The end at 2.0 s lies below the last word's start and is gone: it cuts nothing later.
  h.analyzer()->emit(final48({{"before", 1.8, 1.95}, {"after", 2.05, 2.2}}));
  auto lines = h.lines.await(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "later on");
  EXPECT_EQ(lines[1].text, "before after");
  EXPECT_EQ(h.transcriber->heldCounts(), (DeviceTranscriber::HeldCounts{0, 0}));
}

TEST(DeviceTranscriberLines, TwoEndsReachingOneWordCutOnceAtTheEarlier) {
  TranscriberHarness h;
  h.make(settledOnly());
  h.start();
  feedToAnEndAtTwoSeconds(h);  // the second of silence takes positions up to 144960
  h.feedFrames(10, 3020);
  h.transcriber->endUtterance();  // at 153600, 3.2 s
  h.analyzer()->emit(final48({{"first", 0.5, 0.9}, {"second", 4.0, 4.4}}, 0.4, 4.5));
  auto lines = h.lines.await(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].text, "first");
  EXPECT_EQ(lines[0].tEnd, 1000 + 99 * 20 + 20);  // ends at the earlier end, 2.0 s
  EXPECT_EQ(lines[1].text, "second");
  EXPECT_EQ(h.transcriber->heldCounts(), (DeviceTranscriber::HeldCounts{1, 1}));
}

TEST(DeviceTranscriberLines, WordsSoFarFollowVolatileResultsAndFinalsEmptyThem) {
  TranscriberHarness h;
  h.make(withVolatile());
  h.start();
  h.feedFrames(100, 0);
  auto& a = *h.analyzer();
  a.emit(volatile48({{"hello", 0.1, 0.3}}));
  a.emit(volatile48({{"hello", 0.1, 0.3}, {"there", 0.4, 0.6}}));
  a.emit(volatile48({{"hello", 0.1, 0.3}, {"there", 0.4, 0.6}}));  // same text: no call
  a.emit(untimedResult(false, "hello there you", 0.1, 0.8, 48000));
  a.emit(untimedResult(false, "", 0.1, 0.8, 48000));  // replaces, not counted
  a.emit(volatile48({{"again", 1.0, 1.2}}));
  a.emit(final48({{"again", 1.0, 1.2}}));
  h.lines.await(1);
  EXPECT_EQ(h.words.all(),
            (std::vector<std::string>{"hello", "hello there", "hello there you", "", "again", ""}));
  EXPECT_EQ(h.transcriber->resultCounts(), (DeviceTranscriber::ResultCounts{2, 2, 1}));
  EXPECT_EQ(h.transcriber->wordsSoFar(), "");
}

TEST(DeviceTranscriberLines, WordsSinceAPositionStartAtTheFirstWordFromIt) {
  TranscriberHarness h;
  h.make(withVolatile());
  h.start();
  h.feedFrames(100, 0);
  h.analyzer()->emit(volatile48({{"où", 0.1, 0.3}, {"est", 0.4, 0.6}, {"Brimlow", 0.7, 0.9}}));
  h.words.await(1);
  EXPECT_EQ(h.transcriber->wordsSince(0), "où est Brimlow");
  EXPECT_EQ(h.transcriber->wordsSince(int64_t{48000} * 35 / 100), "est Brimlow");
  EXPECT_TRUE(h.transcriber->waits().empty());
}

TEST(DeviceTranscriberLines, WithoutVolatileResultsNoWordsAreGiven) {
  TranscriberHarness h;
  h.make();
  h.start();
  h.feedFrames(50, 0);
  h.analyzer()->emit(volatile48({{"hello", 0.1, 0.3}}));
  h.analyzer()->emit(final48({{"hello", 0.1, 0.3}}));
  h.lines.await(1);
  EXPECT_TRUE(h.words.all().empty());
}

TEST(DeviceTranscriberLines, WordlessFinalAfterAnEnd) {
  struct Case {
    const char* name;
    std::vector<ScriptedWord> volatileWords;
    std::string finalText;
    std::optional<std::string> line;  // none: no line at all
    DeviceTranscriber::WordlessCounts counts;
  };
  const Case cases[] = {
      {"four words fill it",
       {{"see", 1.5, 1.6}, {"you", 1.6, 1.7}, {"next", 1.7, 1.8}, {"week", 1.8, 1.9}},
       ".",
       "see you next week",
       {1, 1}},
      {"two words do not", {{"see", 1.5, 1.6}, {"you", 1.6, 1.7}}, ".", ".", {1, 0}},
      {"an empty final gives no line",
       {{"see", 1.5, 1.6}, {"you", 1.6, 1.7}, {"next", 1.7, 1.8}, {"week", 1.8, 1.9}},
       " ",
       std::nullopt,
       {1, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriberHarness h;
    h.make(withVolatile());
    h.start();
    feedToAnEndAtTwoSeconds(h);
    h.analyzer()->emit(volatile48(c.volatileWords));
    h.analyzer()->emit(untimedResult(true, c.finalText, 1.5, 2.5, 48000));
    h.analyzer()->emit(final48({{"marker", 2.6, 2.7}}));
    auto lines = h.lines.await(c.line ? 2 : 1);
    ASSERT_EQ(lines.size(), c.line ? 2u : 1u);
    EXPECT_EQ(lines.back().text, "marker");
    if (c.line) {
      const TranscribedLine& line = lines[0];
      EXPECT_EQ(line.text, *c.line);
      if (c.counts.filled > 0) {
        ASSERT_EQ(line.words.size(), 4u);
        for (const Word& word : line.words) {
          EXPECT_EQ(word.tStart, line.tStart);
          EXPECT_EQ(word.tEnd, line.tEnd);
        }
      } else {
        EXPECT_TRUE(line.words.empty());
      }
    }
    EXPECT_EQ(h.transcriber->wordlessCounts(), c.counts);
  }
}

}  // namespace
}  // namespace brimlow::testing
