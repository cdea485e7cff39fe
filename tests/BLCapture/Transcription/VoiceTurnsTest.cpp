#include "BLCapture/Transcription/VoiceTurns.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <numbers>
#include <set>
#include <string>
#include <vector>

#include "Support/FakeEmbedding.h"

namespace brimlow {
namespace {

using ::testing::ElementsAre;

constexpr int64_t kQuarter = 4000;  // one script letter: 0.25 s at 16 kHz
constexpr int64_t kFrame = 320;

// The voices of the scripts below: three tones, each its own direction.
constexpr double kTones[] = {200, 330, 470};

fixtures::FakeEmbedding threeVoices() {
  fixtures::FakeEmbedding fake;
  fake.add(kTones[0], {1, 0, 0});
  fake.add(kTones[1], {0, 1, 0});
  fake.add(kTones[2], {0, 0, 1});
  return fake;
}

// One letter per quarter second: a, b, c are three voices at a low level, A, B, C the same
// voices loud enough to outweigh any number of quiet letters in a window, '.' silence. Room
// tone far below the voiced level lies under all of it, so that every stretch of the audio can
// be told from every other.
std::vector<float> script(std::string_view letters, uint32_t seed = 1) {
  std::vector<float> out(letters.size() * kQuarter);
  for (float& x : out) {
    seed = seed * 1664525u + 1013904223u;
    x = 0.002f * (static_cast<float>(seed >> 8) / 8388608.0f - 1);
  }
  for (size_t n = 0; n < letters.size(); ++n) {
    if (letters[n] == '.') continue;
    const double tone = kTones[std::tolower(letters[n]) - 'a'];
    const double amplitude = std::isupper(letters[n]) ? 0.5 : 0.05;
    for (int64_t i = 0; i < kQuarter; ++i) {
      const size_t at = n * kQuarter + static_cast<size_t>(i);
      const double phase = 2 * std::numbers::pi * tone * static_cast<double>(at) / 16000;
      out[at] += static_cast<float>(amplitude * std::sin(phase));
    }
  }
  return out;
}

struct Shown {
  VoiceNow voice;
  int64_t voicedEnd = 0;
};

// Drives a VoiceTurns as the transcriber does, frame by frame, letting each frame's jobs run
// before the next so that no window is dropped. Keeps what it fed and what was embedded.
struct Turns {
  explicit Turns(VoiceTurns::Embed embed = threeVoices().operation())
      : turns([this, embed](std::span<const float> samples) {
          {
            std::lock_guard hold(lock);
            embedded.emplace_back(samples.begin(), samples.end());
          }
          return embed(samples);
        }) {
    turns.setOnShown([this](const VoiceNow& voice, int64_t voicedEnd) {
      std::lock_guard hold(lock);
      shown.push_back({voice, voicedEnd});
    });
  }

  void add(const std::vector<float>& samples, bool drainEachFrame = true) {
    fed.insert(fed.end(), samples.begin(), samples.end());
    for (size_t at = 0; at < samples.size(); at += kFrame) {
      const size_t n = std::min<size_t>(kFrame, samples.size() - at);
      turns.add(std::span(samples).subspan(at, n));
      if (drainEachFrame) turns.drain();
    }
  }
  void add(std::string_view letters) { add(script(letters, static_cast<uint32_t>(fed.size()))); }

  std::vector<int64_t> marks() {
    turns.drain();
    std::vector<int64_t> out;
    int64_t after = -1;
    while (auto mark = turns.firstTurn(after)) out.push_back(after = *mark);
    return out;
  }
  // Where each embedded window lies in what was fed.
  std::vector<int64_t> windowStarts() {
    turns.drain();
    std::lock_guard hold(lock);
    std::vector<int64_t> out;
    for (const std::vector<float>& window : embedded) {
      if (window.size() != VoiceTurns::kWindowSamples) continue;
      auto at = std::search(fed.begin(), fed.end(), window.begin(), window.end());
      out.push_back(at == fed.end() ? -1 : at - fed.begin());
    }
    return out;
  }

  std::vector<float> fed;
  std::mutex lock;
  std::vector<std::vector<float>> embedded;
  std::vector<Shown> shown;
  VoiceTurns turns;  // last: drained before the records go
};

TEST(VoiceTurns, CutsWindowsEveryHalfSecondOnTheStretchGrid) {
  struct Case {
    const char* name;
    std::string first;   // letters of the first stretch
    bool newStretch;     // then a second of zeros and a new stretch
    std::string second;  // letters after it
    std::vector<int64_t> starts;
  };
  const Case cases[] = {
      {"three seconds", "aaaaaaaaaaaa", false, "", {0, 8000, 16000, 24000}},
      {"shorter than a window", "aaaaa", false, "", {}},
      // The zeros after the first stretch still fill windows while they are half voiced.
      {"grid restarts", "aaaaaaa", true, "aaaaaaaaaa", {0, 8000, 16000, 44000, 52000, 60000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turns t;
    t.add(c.first);
    if (c.newStretch) {
      t.add(std::vector<float>(16000, 0.0f));
      t.turns.newStretch();
    }
    t.add(c.second);
    EXPECT_EQ(t.windowStarts(), c.starts);
  }
}

TEST(VoiceTurns, MarksATurnMidwayThroughTheWindowThatSoundsUnlikeTheVoice) {
  struct Case {
    const char* name;
    std::string letters;
    std::vector<int64_t> marks;
  };
  const Case cases[] = {
      {"one voice", "aaaaaaaaaaaa", {}},
      // Third window (1.0 s) is the first one compared: its middle is at 1.75 s.
      {"change at the third window", "aaaaaaaaBBBBBBBB", {28000}},
      // The second window already differs, but the first two only form the voice.
      {"change at the second window", "aaaaaaBBBBBBBBBB", {}},
      // C takes over in the window right after the turn, which only starts the new voice.
      {"first window after a turn", "aaaaaaaaBbCCCCCC", {28000}},
      {"there and back", "aaaaaaaaBBBBBBBBaaaaaaaa", {28000, 76000}},
      // The B burst falls only into windows that are mostly quiet and never embedded.
      {"burst in quiet windows", "aaaaaaa...B.....", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turns t;
    t.add(c.letters);
    EXPECT_EQ(t.marks(), c.marks);
  }
}

TEST(VoiceTurns, JudgesSpeechTooShortForAWindowAsOnePieceAtTheQuiet) {
  struct Case {
    const char* name;
    std::string letters;  // after speech resumed, followed by 0.2 s of quiet
    float level;
    bool skipped;
    bool shown;
  };
  const Case cases[] = {
      {"too short to judge", "aaa", 1, true, false},
      {"long enough for a piece", "aaaaa", 1, false, true},
      {"covered by a window", "aaaaaaaaaa", 1, false, true},
      {"piece below the voiced level", "aaaaa", 0.1f, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Turns t;
    t.turns.speechResumed(0);
    std::vector<float> audio = script(c.letters);
    for (float& x : audio) x *= c.level;
    t.add(audio);
    t.add(std::vector<float>(3200, 0.0f));
    t.turns.quiet(3200);
    t.turns.drain();
    EXPECT_EQ(t.turns.skipped(), c.skipped);
    EXPECT_EQ(t.turns.shownVoice().has_value(), c.shown);
  }
}

TEST(VoiceTurns, APieceShowsItsVoiceFromWhereTheQuietBeforeItBegan) {
  Turns t;
  t.add(std::vector<float>(8000, 0.0f));
  t.turns.speechResumed(8000);  // speech after half a second of quiet
  t.add("bbbbb");
  t.add(std::vector<float>(3200, 0.0f));
  t.turns.quiet(3200);
  t.turns.drain();
  std::optional<VoiceNow> now = t.turns.shownVoice();
  ASSERT_TRUE(now);
  EXPECT_THAT(now->vector, ElementsAre(0, 1, 0));
  EXPECT_EQ(now->from, 0);
  EXPECT_EQ(now->lineFrom, 0);
  ASSERT_EQ(t.shown.size(), 1u);
  EXPECT_EQ(t.shown[0].voicedEnd, 8000 + 19840);  // the piece's last whole voiced block
}

TEST(VoiceTurns, DropsWindowsWhileFourJobsWait) {
  std::mutex lock;
  std::condition_variable changed;
  bool open = false;
  int calls = 0;
  const fixtures::FakeEmbedding voices = threeVoices();
  Turns t([&](std::span<const float> samples) {
    std::unique_lock hold(lock);
    changed.wait(hold, [&] { return open; });
    calls += 1;
    return voices(samples);
  });
  t.add(script("aaaaaaaaaaaaaa"), false);  // 3.5 s: five windows, the embedder stuck at the first
  {
    std::lock_guard hold(lock);
    open = true;
    changed.notify_all();
  }
  EXPECT_THAT(t.windowStarts(), ElementsAre(0, 8000, 16000, 24000));
  EXPECT_EQ(calls, 4);
  EXPECT_FALSE(t.turns.skipped());
  t.add("aa");  // the grid went on past the dropped window
  EXPECT_THAT(t.windowStarts(), ElementsAre(0, 8000, 16000, 24000, 40000));
}

TEST(VoiceTurns, ShowsTheVoiceUntilTheFirstSampleOfTheNextStretch) {
  Turns t;
  t.add("aaaaaaaa");
  t.add(std::vector<float>(16000, 0.0f));
  ASSERT_TRUE(t.turns.shownVoice());
  t.turns.newStretch();
  EXPECT_TRUE(t.turns.shownVoice());
  t.add(std::vector<float>(1, 0.0f));
  EXPECT_FALSE(t.turns.shownVoice());
}

TEST(VoiceTurns, ANewMarkHidesTheVoiceUntilItIsHeardAgain) {
  Turns t;
  t.add("aaaaaaaa");
  ASSERT_TRUE(t.turns.shownVoice());
  t.add(std::vector<float>(3200, 0.0f));
  t.turns.quiet(3200);
  t.turns.speechResumed(3200);
  EXPECT_FALSE(t.turns.shownVoice());
  t.add("aaaaaaaa");
  std::optional<VoiceNow> now = t.turns.shownVoice();
  ASSERT_TRUE(now);
  EXPECT_EQ(now->from, 32000);  // where the quiet before the mark began
  EXPECT_EQ(now->lineFrom, 0);  // the stretch's line began with its first speech
}

TEST(VoiceTurns, KeepsNoMoreThanTheLongestPieceThroughSpeechWithoutPauses) {
  Turns t;
  t.turns.speechResumed(0);
  const std::vector<float> minute = script(std::string(240, 'a'));
  t.add(minute, false);
  t.add(minute, false);
  EXPECT_LE(t.turns.keptSamples(), VoiceTurns::kMostKeptSamples);
  // A pause after it still finds its speech covered by a window.
  t.turns.quiet(3200);
  EXPECT_FALSE(t.turns.skipped());
}

TEST(VoiceTurns, SplitPointsPreferSentenceStartsNearEachMark) {
  struct Case {
    const char* name;
    std::vector<int64_t> starts;
    std::set<size_t> sentenceStarts;
    int64_t end;
    std::vector<int64_t> turns;
    VoiceTurns::Splits splits;
  };
  const std::vector<int64_t> words = {0, 20000, 30000, 60000};
  const Case cases[] = {
      {"no words", {}, {}, 1000, {500}, {}},
      // 0.5 s before the sentence start, 0.2 s after a word inside the sentence.
      {"sentence start within reach",
       {0, 10000, 20800, 32000, 40000},
       {3},
       48000,
       {24000},
       {{3}, false, false}},
      {"nearest word of any kind", words, {}, 70000, {31000}, {{2}, false, false}},
      {"two marks on one word", words, {}, 70000, {29000, 31000}, {{2}, false, false}},
      {"mark before the last split", words, {}, 70000, {31000, 21000}, {{2}, false, false}},
      {"less than a second after the last split",
       words,
       {},
       70000,
       {20000, 30000},
       {{1}, false, false}},
      {"less than a second into the result", {0, 14000, 30000}, {}, 50000, {14000}, {}},
      {"at the end", words, {}, 70000, {69000}, {{}, false, true}},
      {"at the first word", words, {}, 70000, {500}, {{}, true, false}},
      {"equally near two words",
       {0, 20000, 40000, 60000},
       {},
       100000,
       {30000},
       {{1}, false, false}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VoiceTurns::splitPoints(c.starts, c.sentenceStarts, c.end, c.turns), c.splits);
  }
}

TEST(VoiceTurns, VoicedBlocks) {
  std::vector<float> half = script("a.");
  EXPECT_TRUE(VoiceTurns::mostlyVoiced(half));
  EXPECT_EQ(VoiceTurns::lastVoicedEnd(half), 4160);  // the block across the edge is voiced
  EXPECT_FALSE(VoiceTurns::mostlyVoiced(script("a..")));
  EXPECT_FALSE(VoiceTurns::mostlyVoiced(std::vector<float>(319, 0.5f)));
  EXPECT_EQ(VoiceTurns::lastVoicedEnd(std::vector<float>(8000, 0.0f)), 0);
}

}  // namespace
}  // namespace brimlow
