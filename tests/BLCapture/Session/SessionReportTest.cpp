/*
 * Compares the text that SessionReport builds from plain counters with literal strings, so a
 * change of wording, rounding or order shows up here. The level tests check how a peak becomes a
 * meter value between 0 and 1, and when PausedTalk takes a run of readings for talk. PausedTalk
 * gets its times as arguments, so eight seconds of talk pass without waiting.
 */
#include "BLCapture/Session/SessionReport.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "BLCapture/Session/SessionLevels.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;

TEST(SessionReportTest, ChannelSummaries) {
  struct Case {
    ChannelTally tally;
    std::optional<float> gain;
    const char* text;
  };
  // A missing gain drops the whole gain part, while a gain of 0 is printed as +0. The sign comes
  // from the value before rounding, so -0.4 gives -0. The count 5000000000 does not fit in 32
  // bits.
  const Case cases[] = {
      {{250, 240000, 0, 0.43f},
       12.0f,
       "mixed: 250 chunks / 240000 samples in, 0 frames sent, peak 0.43, gain +12 dB"},
      {{}, std::nullopt, "mixed: 0 chunks / 0 samples in, 0 frames sent, peak 0.00"},
      {{1, 0, 3, 1.0f},
       0.0f,
       "mixed: 1 chunks / 0 samples in, 3 frames sent, peak 1.00, gain +0 dB"},
      {{1, 2, 3, 0.006f},
       -0.4f,
       "mixed: 1 chunks / 2 samples in, 3 frames sent, peak 0.01, gain -0 dB"},
      {{5000000000, 1, 2, 0.5f},
       -6.0f,
       "mixed: 5000000000 chunks / 1 samples in, 2 frames sent, peak 0.50, gain -6 dB"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(SessionReport::channelSummary("mixed", c.tally, c.gain), c.text);
}

TEST(SessionReportTest, EchoParts) {
  EchoCanceller::Report full{9.8, 250, 0, 35.0, 0, 7.5, std::nullopt};
  EXPECT_EQ(SessionReport::echoPart(full),
            "; echo: 9.8 dB out over 250 frames, AEC3's ERLE 7.5 dB, delay none yet, 0 without "
            "their reference, reference ahead by 35 ms, 0 chunks with no time");
  // -1.25 is exact in binary, so rounding to one decimal is a tie and goes to the even digit,
  // -1.2.
  EchoCanceller::Report sparse{-1.25, 3, 2, std::nullopt, 4, std::nullopt, 48};
  EXPECT_EQ(SessionReport::echoPart(sparse),
            "; echo: -1.2 dB out over 3 frames, AEC3's ERLE none yet, delay 48 ms, 2 without "
            "their reference, reference ahead by none, 4 chunks with no time");
}

TEST(SessionLevelsTest, MeterValues) {
  EXPECT_EQ(meterValue(0), 0);
  EXPECT_EQ(meterValue(-0.5f), 0);
  EXPECT_EQ(meterValue(std::numeric_limits<float>::quiet_NaN()), 0);
  // 0.2 is about -13.98 dBFS, just past the top of a 36 dB scale that starts at -50, so it is
  // clamped to 1.
  EXPECT_EQ(meterValue(0.2f), 1);
  EXPECT_EQ(meterValue(1.0f), 1);
  EXPECT_EQ(meterValue(std::pow(10.0f, -50.0f / 20)), 0);  // -50 dBFS
  EXPECT_NEAR(meterValue(0.1f), 30.0f / 36, 1e-5);         // -20 dBFS
}

TEST(SessionLevelsTest, TalkIsLoudReadingsForEightSecondsWithoutLongGaps) {
  PausedTalk talk;
  bool talking = false;
  for (int i = 0; i <= 40; ++i) talking = talk.note(i * 200ms, 0.3f);  // 0 ... 8 s
  EXPECT_TRUE(talking);
  EXPECT_TRUE(talk.note(11s, 0.0f));  // the last loud reading is 3 s old
  EXPECT_FALSE(talk.note(11s + 1ms, 0.0f));

  PausedTalk quietish;
  // Twelve seconds at 0.29 do not count, although 0.3 did above: the loudness limit lies between
  // them.
  for (int i = 0; i <= 60; ++i) EXPECT_FALSE(quietish.note(i * 200ms, 0.29f));

  // A gap of more than 3 s starts the count again.
  PausedTalk restarted;
  for (int i = 0; i <= 20; ++i) restarted.note(i * 200ms, 0.5f);
  bool afterGap = false;
  // 4 s of silence, then a new spell from 8 s on; at 15.8 s it is 7.8 s long.
  for (int i = 0; i <= 39; ++i) afterGap = restarted.note(8s + i * 200ms, 0.5f);
  EXPECT_FALSE(afterGap);
  EXPECT_TRUE(restarted.note(16s, 0.5f));
}

}  // namespace
}  // namespace brimlow
