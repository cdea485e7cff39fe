/*
 * Exercises the rules that label, merge and fold a list of voices, with no audio or embedder
 * involved. Each test fills a list with voices whose scores, lengths and spans are set by hand,
 * runs a pass such as decide, mergePass or foldAtEnd, and checks the indexes it returns and the
 * state it leaves. An absorbed voice stays in the list and points to its survivor through
 * mergedInto, so indexes remain valid after a merge.
 */
#include "BLCapture/Transcription/SpeakerVoices.h"

#include <cmath>

#include <gtest/gtest.h>

namespace brimlow {
namespace {

using Voice = SpeakerVoices::Voice;

Embedding unit(std::vector<float> values) {
  return Embeddings::normalize(values);
}

// The score is set by hand after construction and need not match the centroid, so a test can vary
// one without the other. The default spans are identical, which counts as heard at the same time.
Voice voice(Embedding centroid, double seconds, float score,
            std::optional<std::string> decided = std::nullopt, int64_t first = 0,
            int64_t last = 1000) {
  Voice made = Voice::made(unit(centroid), seconds, first, last);
  made.score = score;
  made.decided = std::move(decided);
  return made;
}

SpeakerPrint printOf(std::vector<float> vector) {
  SpeakerPrint print;
  print.vector = std::move(vector);
  return print;
}

// The print lies along the first axis, so a score taken anew from a unit centroid is its first
// component.
SpeakerVoices voicesWith(std::vector<Voice> list) {
  SpeakerVoices voices(printOf({1, 0, 0, 0}), {});
  for (auto& v : list) voices.add(std::move(v));
  return voices;
}

// Merged voices are listed too, so positions match the indexes of the voice list.
std::vector<std::optional<std::string>> labels(const SpeakerVoices& voices) {
  std::vector<std::optional<std::string>> all;
  for (const auto& v : voices.all()) all.push_back(v.decided);
  return all;
}

TEST(SpeakerVoices, DecidesFromTheScores) {
  using L = std::vector<std::optional<std::string>>;
  const std::optional<std::string> you = "you", them = "them", none;
  const struct {
    const char* name;
    // The top score sets the scale for the others. Against 0.8, a score of 0.5 is far enough below
    // to be "them", while 0.75 is within the margin and stays open at 29 s but becomes "you" at 30
    // s.
    std::vector<std::pair<double, float>> voices;  // seconds, score
    L expected;
  } cases[] = {
      {"top is you, far below is them", {{3, 0.8f}, {3, 0.5f}}, {you, them}},
      {"a tie at the top: both you", {{3, 0.6f}, {3, 0.6f}}, {you, you}},
      {"even the top below the reject line", {{3, 0.25f}, {3, 0.2f}}, {them, them}},
      {"within the margin, not yet long", {{3, 0.8f}, {29, 0.75f}}, {you, none}},
      {"within the margin and long enough", {{3, 0.8f}, {30, 0.75f}}, {you, you}},
      {"too short to label", {{3, 0.8f}, {2.4, 0.1f}}, {you, none}},
  };
  for (const auto& c : cases) {
    std::vector<Voice> list;
    // The centroids are all the same, so the differing labels can only come from the stored
    // scores.
    for (auto [seconds, score] : c.voices) list.push_back(voice({1, 0, 0, 0}, seconds, score));
    SpeakerVoices voices = voicesWith(std::move(list));
    voices.decide();
    EXPECT_EQ(labels(voices), c.expected) << c.name;
  }
}

TEST(SpeakerVoices, DecideChangesNothingWithoutALongVoiceAndAnswersWhatChanged) {
  SpeakerVoices voices =
      voicesWith({voice({1, 0, 0, 0}, 2, 0.9f, "them"), voice({0, 1, 0, 0}, 1, 0.1f, "you")});
  EXPECT_TRUE(voices.decide().empty());
  EXPECT_EQ(labels(voices), (std::vector<std::optional<std::string>>{"them", "you"}));

  // At 3 s this voice is long enough to be labelled, which lets the decision run. It is the top
  // one and becomes "you", so all three indexes are reported as changed.
  voices.add(voice({0, 0, 1, 0}, 3, 0.5f));
  // The short voices lose their labels; merged voices would keep theirs.
  EXPECT_EQ(voices.decide(), (std::vector<size_t>{0, 1, 2}));
  voices[0].mergedInto = 2;
  // At 2 s a live voice would lose this label and be reported; a merged one is passed over.
  voices[0].decided = "them";
  EXPECT_TRUE(voices.decide().empty());
}

TEST(SpeakerVoices, MergeRules) {
  // Centroids 0.6 alike.
  const Embedding a{1, 0, 0, 0}, b{0.6f, 0.8f, 0, 0};
  const struct {
    const char* name;
    // Likeness of 0.6 is enough to merge and 0.5 is not. Voices heard at once must also have close
    // scores: 0.7 against 0.4 stay apart, 0.7 against 0.6 merge. Spans that only meet at 5000 do
    // not count as overlapping.
    Voice first, second;
    bool merges;
  } cases[] = {
      {"alike, scores apart, heard at once", voice(a, 3, 0.7f, {}, 0, 5000),
       voice(b, 3, 0.4f, {}, 4000, 9000), false},
      {"alike, scores apart, spans only touch", voice(a, 3, 0.7f, {}, 0, 5000),
       voice(b, 3, 0.4f, {}, 5000, 9000), true},
      {"alike, scores close, heard at once", voice(a, 3, 0.7f, {}, 0, 5000),
       voice(b, 3, 0.6f, {}, 4000, 9000), true},
      {"a you voice vetoes a long rejected one", voice(a, 3, 0.65f, "you", 0, 1000),
       voice(a, 3, 0.25f, {}, 2000, 3000), false},
      {"the veto works both ways", voice(a, 3, 0.25f, {}, 0, 1000),
       voice(a, 3, 0.65f, "you", 2000, 3000), false},
      {"no veto when the other is not rejected", voice(a, 3, 0.65f, "you", 0, 1000),
       voice(a, 3, 0.36f, {}, 2000, 3000), true},
      {"too short to merge", voice(a, 2.4, 0.5f, {}, 0, 1000), voice(a, 3, 0.5f, {}, 2000, 3000),
       false},
      {"not alike enough", voice(a, 3, 0.5f, {}, 0, 1000),
       voice({0.5f, 0.866f, 0, 0}, 3, 0.5f, {}, 2000, 3000), false},
  };
  for (const auto& c : cases) {
    SpeakerVoices voices = voicesWith({c.first, c.second});
    // The pass returns the voices whose target changed, so an empty list means that nothing
    // merged.
    const std::vector<size_t> merged = voices.mergePass();
    EXPECT_EQ(!merged.empty(), c.merges) << c.name;
  }
}

TEST(SpeakerVoices, MergeKeepsTheLongerVoiceAndRepointsItsChildren) {
  SpeakerVoices voices = voicesWith({voice({0, 1, 0, 0}, 3, 0.2f),  // already merged into 1
                                     voice({0, 1, 0, 0}, 3, 0.2f),  // absorbed: fewer seconds
                                     voice({0, 0, 1, 0}, 9, 0.9f),  // unlike both
                                     voice({0.1f, 1, 0, 0}, 5, 0.3f)});
  voices[0].mergedInto = 1;
  // The absorbed voice comes first, then the child that was re-pointed with it. Both now name the
  // survivor directly, so no chain of merges has to be followed.
  EXPECT_EQ(voices.mergePass(), (std::vector<size_t>{1, 0}));
  EXPECT_EQ(voices[1].mergedInto, 3u);
  EXPECT_EQ(voices[0].mergedInto, 3u);
  // 5 + 3: the already merged voice 0 adds nothing of its own when it is re-pointed.
  EXPECT_DOUBLE_EQ(voices[3].seconds, 8);
  // The survivor's score is taken anew from its centroid; the absorbed keeps its own.
  EXPECT_FLOAT_EQ(voices[3].score, Embeddings::dot(voices[3].centroid, voices.printUnit()));
  EXPECT_FLOAT_EQ(voices[1].score, 0.2f);
  // Voices 2 and 3 remain; merged voices are not counted.
  EXPECT_EQ(voices.liveCount(), 2u);

  // Equal seconds: the earlier voice survives.
  SpeakerVoices equal = voicesWith({voice({1, 0, 0, 0}, 3, 0.5f), voice({1, 0, 0, 0}, 3, 0.5f)});
  EXPECT_EQ(equal.mergePass(), (std::vector<size_t>{1}));
  EXPECT_EQ(equal[1].mergedInto, 0u);
}

TEST(SpeakerVoices, EndFold) {
  const Embedding near0{1, 0, 0, 0}, near1{0, 1, 0, 0}, apart{0, 0, 0, 1};
  // No "them" voice of 30 s: nothing folds.
  SpeakerVoices none = voicesWith({voice(near0, 29, 0, "them"), voice(near0, 3, 0, "them")});
  // At 29 s the longer voice is just short of an anchor, so even an identical voice stays
  // separate.
  EXPECT_TRUE(none.foldAtEnd().empty());
  EXPECT_FALSE(none[1].mergedInto);

  // A short "them" voice folds into the anchor it is like, even if another is longer: voice 1 goes
  // to the 30 s anchor, not the 40 s one. The "you" and undecided voices share an anchor's
  // centroid, so only their labels keep them out.
  SpeakerVoices voices = voicesWith({
      voice(near0, 30, 0.1f, "them"),                 // anchor
      voice({0.9f, 0.2f, 0.1f, 0}, 3, 0.1f, "them"),  // like the first anchor
      voice(near1, 40, 0.1f, "them"),                 // the longest anchor
      voice(apart, 3, 0.1f, "them"),                  // unlike both: the longest
      voice(near0, 3, 0.9f, "you"),                   // never folded
      voice(near0, 3, 0.5f),                          // undecided: never folded
      voice(near0, 3, 0.1f, "them"),                  // merged into 3, re-pointed
  });
  voices[6].mergedInto = 3;
  using Fold = SpeakerVoices::Fold;
  // Pairs are the folded voice and its anchor. Voice 6 is re-pointed along with voice 3 but,
  // unlike in a merge pass, is not listed.
  EXPECT_EQ(voices.foldAtEnd(), (std::vector<Fold>{{1, 0}, {3, 2}}));
  EXPECT_EQ(voices[6].mergedInto, 2u);
  EXPECT_FALSE(voices[4].mergedInto);
  EXPECT_FALSE(voices[5].mergedInto);
  EXPECT_DOUBLE_EQ(voices[0].seconds, 33);
  // 40 + 3: only voice 3 is added, not the re-pointed voice 6.
  EXPECT_DOUBLE_EQ(voices[2].seconds, 43);
  EXPECT_FLOAT_EQ(voices[2].score, 0.1f);  // the fold leaves scores alone
}

TEST(SpeakerVoices, UnitsFromThePrint) {
  SpeakerPrint print{.vector = {2, 0, 0}, .otherMicrophones = {{0, 3, 0}, {1, 1}}};
  SpeakerVoices voices(print, {});
  // The other microphone of the same length raises a voice like it; the short one is dropped.
  EXPECT_FLOAT_EQ(voices.youScore(std::vector<float>{0, 1, 0}), 1.0f);
  // The highest likeness counts, not a mean: 0.6 from the main vector and 0 from the other
  // microphone give 0.6.
  EXPECT_FLOAT_EQ(voices.youScore(std::vector<float>{0.6f, 0, 0.8f}), 0.6f);

  // Neither vector can be scaled to unit length, so the print is left empty and the score is 0
  // instead of NaN.
  for (const std::vector<float>& unusable : {std::vector<float>{1, NAN, 0}, {0, 0, 0}}) {
    SpeakerVoices broken(printOf(unusable), {});
    EXPECT_TRUE(broken.printUnit().empty());
    EXPECT_EQ(broken.youScore(std::vector<float>{1, 0, 0}), 0.0f);
  }
  // A print at either end of the float range still scores the user's own voice as the user.
  for (float scale : {3e38f, 1e-24f}) {
    // The components fit in a float but their squares do not: near 3e38 they overflow to infinity,
    // near 1e-24 they vanish to zero. A length computed in plain float would ruin the unit vector.
    SpeakerVoices scaled(printOf({0.6f * scale, 0.8f * scale, 0}), {});
    EXPECT_FLOAT_EQ(scaled.youScore(std::vector<float>{0.6f, 0.8f, 0}), 1.0f) << scale;
  }
}

}  // namespace
}  // namespace brimlow
