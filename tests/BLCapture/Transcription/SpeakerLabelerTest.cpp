/*
 * Feeds synthetic tones to the labeler and checks how stretches of audio become numbered voices
 * marked "you" or "them". A fake embedder answers each tone with a chosen vector, so the
 * likenesses behind a verdict can be worked out by hand. Apart from the gathering test, the tests
 * build a Rig, pass stretches to it in order of start time, and compare the returned verdict and
 * relabels, then the voice list. The labeler carries state between stretches (the voices, the last
 * voice heard, a pool of audio not yet placed), so the setup calls and their times matter as much
 * as the call under test.
 */
#include "BLCapture/Transcription/SpeakerLabeler.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "Support/FakeEmbedding.h"

namespace brimlow {

// An empty optional prints as "-", which keeps "no score" distinct from a score of 0 in a failure
// message.
template <typename T>
std::string shown(const std::optional<T>& value) {
  if (!value) return "-";
  std::ostringstream text;
  text << *value;
  return text.str();
}

// Stands outside the unnamed namespace, beside the class, because GoogleTest finds PrintTo by
// argument-dependent lookup; elsewhere failures would fall back to a dump of bytes.
void PrintTo(const SpeakerLabeler::Verdict& v, std::ostream* out) {
  *out << "{voice " << shown(v.voice) << ", " << shown(v.speaker) << ", score " << shown(v.score)
       << ", alike " << shown(v.alike) << "}";
}

void PrintTo(const SpeakerLabeler::Relabel& r, std::ostream* out) {
  *out << "{voice " << r.voice << ", " << shown(r.speaker) << ", into " << shown(r.into) << "}";
}

namespace {

using Verdict = SpeakerLabeler::Verdict;
using Relabel = SpeakerLabeler::Relabel;
using fixtures::tone;

// Tones that stand for voices; the fake model answers each with its vector.
constexpr double kYou = 300, kThem = 450, kOther = 620, kStranger = 810, kMixed = 1030;

SpeakerPrint printOf(std::vector<float> vector) {
  SpeakerPrint print;
  print.vector = std::move(vector);
  return print;
}

struct Rig {
  fixtures::FakeEmbedding fake;
  std::unique_ptr<SpeakerLabeler> labeler;

  // The default print lies along the first axis, so for a unit-length tone vector the score
  // against the print is simply its first component: {0.31, 0.32, ...} scores 0.31.
  explicit Rig(std::map<double, Embedding> tones, SpeakerLabeler::Settings settings = {},
               SpeakerPrint print = printOf({1, 0, 0, 0})) {
    for (auto& [hz, vector] : tones) fake.add(hz, vector);
    labeler = std::make_unique<SpeakerLabeler>(fake.operation(), print, settings);
  }

  // The end time is derived from the duration, so 2.5 s from 10000 ends at 12500. Tests rely on
  // this when they place the next stretch a given gap after the last one.
  SpeakerLabeler::Labelled say(double hz, double seconds, int64_t tStart, bool afterTurn = false,
                               bool follows = false) {
    const std::vector<float> audio = tone(hz, seconds);
    return labeler->label(audio, tStart, tStart + std::llround(seconds * 1000), afterTurn, follows);
  }

  // Takes a position in the voice list, not a voice number: with the default numbering, voice 2 is
  // at index 1. A missing voice throws from at() and fails the test.
  double secondsOf(size_t index) const { return labeler->voices().at(index).seconds; }
};

// The four vectors are at right angles, so two different tones are 0 alike and only kYou resembles
// the default print. Tests that need a likeness in between add their own tone.
const std::map<double, Embedding> kBasic = {
    {kYou, {1, 0, 0, 0}}, {kThem, {0, 1, 0, 0}}, {kOther, {0, 0, 1, 0}}, {kStranger, {0, 0, 0, 1}}};

TEST(SpeakerLabeler, GathersTheVoicedAudio) {
  using fixtures::joined;
  using fixtures::roomTone;
  // Exact digital silence, unlike room tone, is not accepted as filler: the cases with zeros on
  // both sides of a short burst gather nothing.
  const std::vector<float> zeros(8000, 0.0f);
  const struct {
    const char* name;
    std::vector<float> audio, before, after;
    // No value means that the audio is refused. Otherwise this is the length gathered at 16 kHz,
    // so 1.2 s of tone gives 19200 and a burst widened to one second gives 16000.
    std::optional<size_t> samples;
  } cases[] = {
      {"nothing", {}, {}, {}, std::nullopt},
      {"only quiet", roomTone(2), {}, {}, std::nullopt},
      {"voiced parts only, quiet ends left out",
       joined({roomTone(0.5), tone(300, 1.2), roomTone(0.5)}),
       {},
       {},
       19200},
      {"a short burst among inserted zeros",
       joined({zeros, tone(300, 0.6), zeros}),
       {},
       {},
       std::nullopt},
      {"a short burst widened with room tone",
       joined({roomTone(0.5), tone(300, 0.8), roomTone(0.5)}),
       {},
       {},
       16000},
      {"a short burst widened from the audio around it", tone(300, 0.8), roomTone(1), roomTone(1),
       16000},
      {"zeros before, room tone after", tone(300, 0.8), std::vector<float>(16000, 0.0f),
       roomTone(1), 16000},
      {"zeros on both sides", tone(300, 0.8), std::vector<float>(16000, 0.0f),
       std::vector<float>(16000, 0.0f), std::nullopt},
      {"half voiced, widened",
       joined({roomTone(0.5), tone(300, 0.5), roomTone(0.5)}),
       {},
       {},
       16000},
      {"under half voiced, widened",
       joined({roomTone(0.5), tone(300, 0.48), roomTone(0.5)}),
       {},
       {},
       std::nullopt},
      {"a long span, a third voiced",
       joined({tone(300, 0.26), roomTone(1.0), tone(300, 0.24)}),
       {},
       {},
       std::nullopt},
  };
  for (const auto& c : cases) {
    // The last argument is the shortest length wanted, in seconds. A 0.5 s tone widened to that
    // length is exactly half voiced and passes, while 0.48 s falls below half and is refused.
    auto gathered = SpeakerLabeler::gatherVoiced(c.audio, c.before, c.after, 1.0);
    EXPECT_EQ(gathered ? std::optional<size_t>(gathered->size()) : std::nullopt, c.samples)
        << c.name;
  }

  // Widening alternates backwards and forwards, the audio before the stretch going first.
  const std::vector<float> before = roomTone(1), after = fixtures::roomTone(1, 0.003f);
  const std::vector<float> burst = tone(300, 0.8);
  // The burst is 12800 samples, 3200 short of a second. That is ten blocks of 320, five from each
  // side, so the burst starts at index 1600 and the result ends with the 1600th sample of the
  // audio after it.
  auto gathered = SpeakerLabeler::gatherVoiced(burst, before, after, 1.0).value();
  EXPECT_EQ(gathered.front(), before[before.size() - 5 * 320]);
  EXPECT_EQ(gathered[5 * 320 + 1], burst[1]);
  EXPECT_EQ(gathered.back(), after[5 * 320 - 1]);
}

TEST(SpeakerLabeler, FirstStretchesMakeNumberedVoices) {
  // A first number of 0 is raised to 1, and one that is too large is cut to kLargestFirstVoice,
  // which leaves the later voices numbers to count up to.
  const struct {
    int64_t firstVoice, expected;
  } numbering[] = {{0, 1},
                   {1, 1},
                   {5, 5},
                   {std::numeric_limits<int64_t>::max(), SpeakerLabeler::kLargestFirstVoice}};
  for (auto [firstVoice, n] : numbering) {
    Rig rig(kBasic, {.firstVoice = firstVoice});
    auto first = rig.say(kYou, 2.5, 0);
    // With no earlier voice to compare with, there is no likeness to report, only the score
    // against the print.
    EXPECT_EQ(first.verdict, (Verdict{n, "you", 1.0f, std::nullopt}));
    // A new voice's first label is also announced as a relabel, so a listener to relabels alone
    // learns of the voice.
    EXPECT_EQ(first.relabels, (std::vector<Relabel>{{n, "you", std::nullopt}}));

    // Unlike the first and still under 4 s: a voice of its own while fewer than two live.
    // Rejected (far from the print), it is not even compared with the user's voice.
    auto second = rig.say(kThem, 2.5, 10000);
    EXPECT_EQ(second.verdict, (Verdict{n + 1, "them", 0.0f, std::nullopt}));
    EXPECT_EQ(second.relabels, (std::vector<Relabel>{{n + 1, "them", std::nullopt}}));

    // A third unlike both follows the last voice when it comes soon after it...
    auto third = rig.say(kOther, 2.5, 12600);
    // Following is decided by time, 100 ms after the second stretch ended, not by sound. The
    // likeness of 0 is still reported, but the score is left empty and nothing is relabelled.
    EXPECT_EQ(third.verdict, (Verdict{n + 1, "them", std::nullopt, 0.0f}));
    EXPECT_TRUE(third.relabels.empty());
    // ...and waits in the pool when it begins at a turn.
    auto fourth = rig.say(kOther, 2.5, 15200, /*afterTurn=*/true);
    EXPECT_EQ(fourth.verdict, (Verdict{std::nullopt, std::nullopt, std::nullopt, 0.0f}));
    EXPECT_EQ(rig.labeler->voices().size(), 2u);
  }
}

TEST(SpeakerLabeler, HeadStartForTheLastVoice) {
  // 0.31 like the user's voice, 0.32 like the other side's.
  std::map<double, Embedding> tones = kBasic;
  // The third component brings the vector to unit length, so its likeness to the two voices is
  // exactly 0.31 and 0.32, too close to tell them apart without the head start.
  tones[kMixed] = {0.31f, 0.32f, std::sqrt(1 - 0.31f * 0.31f - 0.32f * 0.32f), 0};
  const struct {
    const char* name;
    bool afterTurn;
    int64_t gapMs;
    bool joins;
  } cases[] = {
      {"2 s after it: 0.32 + 0.15 joins", false, 2000, true},
      {"at a turn: no head start, only a short join", true, 2000, false},
      {"too long after it", false, 3001, false},
      {"just in time", false, 3000, true},
  };
  for (const auto& c : cases) {
    Rig rig(tones);
    rig.say(kYou, 3, 0);
    rig.say(kThem, 3, 10000);
    // The other side's voice ended at 13000, so gapMs is the silence since then. The limit is
    // inclusive: 3000 still earns the head start, 3001 does not.
    auto result = rig.say(kMixed, 2, 13000 + c.gapMs, c.afterTurn);
    ASSERT_TRUE(result.verdict.alike) << c.name;
    // The reported likeness is the raw one; the 0.15 head start affects the choice but is not
    // added to the verdict.
    EXPECT_NEAR(*result.verdict.alike, 0.32f, 1e-5f) << c.name;
    // Joined or short-joined, the line goes to the other side's voice...
    EXPECT_EQ(result.verdict.voice, 2) << c.name;
    EXPECT_EQ(result.verdict.speaker, "them") << c.name;
    // ...but only a join adds to it.
    EXPECT_EQ(rig.secondsOf(1), c.joins ? 5.0 : 3.0) << c.name;
  }
}

TEST(SpeakerLabeler, ARejectedStretchCannotJoinTheUser) {
  // A voice of the user that the stretch is 0.7 like, although the stretch is far from the print.
  std::map<double, Embedding> tones = {
      {kYou, {0.8f, 0.6f, 0, 0}},
      {kMixed, Embeddings::normalize(std::vector<float>{0.2f, 0.9f, 0.387f, 0})}};
  for (double seconds : {2.0, 2.5}) {
    Rig rig(tones);
    rig.say(kYou, 3, 0);
    auto result = rig.say(kMixed, seconds, 10000);
    if (seconds < 2.5) {
      EXPECT_EQ(result.verdict.voice, 1);  // too short to be rejected: joins
      EXPECT_EQ(rig.secondsOf(0), 5.0);
    } else {
      // The score is copied from the result, so this line does not check it. The empty likeness is
      // what matters: the user's voice was left out of the comparison.
      EXPECT_EQ(result.verdict, (Verdict{2, "them", result.verdict.score, std::nullopt}));
      EXPECT_EQ(rig.labeler->voices().size(), 2u);  // and the veto keeps the two apart
      EXPECT_FALSE(rig.labeler->voices()[1].mergedInto);
    }
  }
}

TEST(SpeakerLabeler, ShortJoinLeavesTheVoiceAlone) {
  std::map<double, Embedding> tones = kBasic;
  tones[kMixed] = {0, 0.4f, 0, std::sqrt(1 - 0.16f)};
  Rig rig(tones);
  rig.say(kYou, 3, 0);
  rig.say(kThem, 3, 10000);
  // Starts 7 s after the last voice ended, so neither the head start nor following can explain the
  // result; the likeness of 0.4 alone does.
  auto result = rig.say(kMixed, 1.5, 20000);
  EXPECT_EQ(result.verdict.voice, 2);
  EXPECT_EQ(result.verdict.score, 0.0f);
  EXPECT_NEAR(result.verdict.alike.value(), 0.4f, 1e-5f);
  EXPECT_EQ(rig.secondsOf(1), 3.0);
}

TEST(SpeakerLabeler, FollowingTheLastVoice) {
  std::map<double, Embedding> tones = {
      {kYou, {0.6f, 0, 0.8f, 0}},
      {kThem, {0, 1, 0, 0}},
      {kStranger, {0, 0, 0, 1}},
      // Sounds more like the print (0.35) than like the other side (0.1).
      {kMixed, Embeddings::normalize(std::vector<float>{0.35f, 0.1f, 0, 0.931f})},
      // Rejected (0.1 like the print) and unlike every voice.
      {kOther, Embeddings::normalize(std::vector<float>{0.1f, 0.25f, 0.2f, 0.94f})},
  };
  const struct {
    const char* name;
    double hz, seconds;
    int64_t tStart;
    bool afterTurn, lastIsYou;
    std::optional<int64_t> voice;
    // When true, the stretch not only stays without a voice but also clears the last voice, which
    // the follow-up stretch below makes visible.
    bool forgetsLast;
  } cases[] = {
      {"soon after the last voice", kStranger, 1.5, 14000, false, false, 2, false},
      {"just within the follow time", kStranger, 1.5, 16000, false, false, 2, false},
      {"after the follow time", kStranger, 1.5, 16001, false, false, std::nullopt, false},
      {"1 s before its end", kStranger, 1.5, 12000, false, false, 2, false},
      {"further back", kStranger, 1.5, 11999, false, false, std::nullopt, false},
      {"at a turn", kStranger, 1.5, 14000, true, false, std::nullopt, true},
      {"more like the user than the other side", kMixed, 1.5, 14000, false, false, std::nullopt,
       true},
      {"rejected, after the user", kOther, 2.5, 16500, false, true, std::nullopt, true},
  };
  for (const auto& c : cases) {
    Rig rig(tones);
    rig.say(kYou, 3, 0);
    rig.say(kThem, 3, 10000);                  // last: voice 2 until 13000
    // Replaces the last voice with the user's, so the rejected stretch at 16500 comes soon enough
    // to follow, yet may not follow a "you" voice.
    if (c.lastIsYou) rig.say(kYou, 2, 14000);  // last: voice 1 until 16000
    auto result = rig.say(c.hz, c.seconds, c.tStart, c.afterTurn);
    EXPECT_EQ(result.verdict.voice, c.voice) << c.name;
    // A stretch placed by following, or not placed at all, carries no score.
    EXPECT_EQ(result.verdict.score, std::nullopt) << c.name;
    if (c.forgetsLast) {
      // A stranger soon after would have followed the last voice; now it follows nobody.
      auto next = rig.say(kStranger, 1.5, c.tStart + 1600);
      EXPECT_EQ(next.verdict.voice, std::nullopt) << c.name;
    }
  }
}

TEST(SpeakerLabeler, PoolRipensAtFourSeconds) {
  const struct {
    const char* name;
    // Either a turn or a stretch that does not follow the one before it starts the pool afresh. A
    // break before the third leaves 1.5 s, one before the second leaves 3 s, both under the 4 s
    // needed.
    std::vector<std::pair<bool, bool>> steps;  // afterTurn, follows for the 2nd and 3rd
    bool ripens;
  } cases[] = {
      {"three that follow each other", {{false, true}, {false, true}}, true},
      {"an utterance end between", {{false, true}, {false, false}}, false},
      {"a turn between", {{true, true}, {false, true}}, false},
  };
  for (const auto& c : cases) {
    Rig rig(kBasic);
    rig.say(kYou, 3, 0);
    rig.say(kThem, 3, 10000);
    // Comes 7 s after the last voice, too late to follow it, and is unlike both voices, so it
    // starts the pool.
    auto first = rig.say(kOther, 1.5, 20000);
    EXPECT_EQ(first.verdict.voice, std::nullopt);
    rig.say(kOther, 1.5, 21600, c.steps[0].first, c.steps[0].second);
    auto third = rig.say(kOther, 1.5, 23200, c.steps[1].first, c.steps[1].second);
    if (c.ripens) {
      EXPECT_EQ(third.verdict, (Verdict{3, "them", 0.0f, 0.0f})) << c.name;
      EXPECT_EQ(third.relabels, (std::vector<Relabel>{{3, "them", std::nullopt}})) << c.name;
      // The new voice covers the whole pool: three times 1.5 s, from the start of the first
      // stretch to the end of the third. The 72000 samples show that the pooled audio was embedded
      // again as one piece.
      auto made = rig.labeler->voices().at(2);
      EXPECT_EQ(made.seconds, 4.5);
      EXPECT_EQ(made.first, 20000);
      EXPECT_EQ(made.last, 24700);
      EXPECT_EQ(rig.fake.sampleCounts().back(), 72000u);
    } else {
      EXPECT_EQ(third.verdict.voice, std::nullopt) << c.name;
      EXPECT_EQ(rig.labeler->voices().size(), 2u) << c.name;
    }
  }
}

TEST(SpeakerLabeler, EmbedsAtMostTheLastSixSeconds) {
  Rig rig(kBasic);
  rig.say(kYou, 7, 0);
  // 96000 samples are 6 s at 16 kHz. The limit applies to the embedding alone; the voice is still
  // credited with its full 7 s.
  EXPECT_EQ(rig.fake.sampleCounts().back(), 96000u);
  EXPECT_EQ(rig.secondsOf(0), 7.0);

  // A pool grown past 6 s with audio that had nothing voiced is embedded by its last 6 s.
  rig.say(kThem, 3, 10000);
  rig.say(kOther, 1.5, 20000);
  rig.say(kOther, 1.5, 21600, false, true);
  const std::vector<float> quiet = fixtures::roomTone(3.5);
  // The pool holds 3 s before this call, and the quiet takes it to 6.5 s, past the ripening point.
  // The new voice is credited with all of it, quiet included.
  auto result = rig.labeler->label(quiet, 23200, 26700, false, true);
  EXPECT_EQ(rig.fake.sampleCounts().back(), 96000u);
  EXPECT_EQ(result.verdict.voice, 3);
  EXPECT_EQ(rig.secondsOf(2), 6.5);
}

TEST(SpeakerLabeler, EmbeddingsThatAnswerNothing) {
  std::map<double, Embedding> tones = kBasic;
  tones[kMixed] = {1, 0, 0};                    // another model's length
  tones[kStranger] = {0, std::nanf(""), 0, 1};  // would poison a centroid
  // Both answers are discarded before they can create a voice, although 3 s of a usable tone would
  // have made one.
  for (double hz : {kMixed, kStranger}) {
    Rig rig(tones);
    auto result = rig.say(hz, 3, 0);
    EXPECT_EQ(result.verdict, Verdict{});
    EXPECT_TRUE(result.relabels.empty());
    EXPECT_TRUE(rig.labeler->voices().empty());
  }

  // A print with a value that is not finite labels nothing at all.
  Rig broken(kBasic, {}, printOf({1, std::numeric_limits<float>::infinity(), 0, 0}));
  // The tone itself is usable and long enough, so the empty verdict comes from the print alone.
  EXPECT_EQ(broken.say(kYou, 5, 0).verdict, Verdict{});
  EXPECT_TRUE(broken.labeler->voices().empty());
  EXPECT_EQ(broken.labeler->verdictFor(std::vector<float>{1, 0, 0, 0}).reason,
            NotTheirs::noVoiceNear);
}

TEST(SpeakerLabeler, AStretchWithNothingVoicedForgetsTheLastVoice) {
  Rig rig(kBasic);
  rig.say(kYou, 3, 0);
  rig.say(kThem, 3, 10000);
  auto quiet = rig.labeler->label(fixtures::roomTone(0.5), 13100, 13600, false, false);
  EXPECT_EQ(quiet.verdict, Verdict{});
  // Without it, a stranger soon after follows nobody.
  EXPECT_EQ(rig.say(kStranger, 1.5, 13700).verdict.voice, std::nullopt);
}

TEST(SpeakerLabeler, VerdictOnAnEmbedding) {
  // The user at 0.5 and a voice 0.45 like the print (within the margin: undecided).
  std::map<double, Embedding> tones = {
      {kYou, {0.5f, 0.866f, 0, 0}}, {kThem, {0, 0, 0, 1}}, {kOther, {0.45f, 0, 0.893f, 0}}};
  Rig rig(tones);
  rig.say(kYou, 3, 0);
  rig.say(kThem, 3, 10000);
  // Four seconds is enough for a third voice at once, without pooling. Its score of 0.45 is too
  // near the user's 0.5 to be called "them", so it stays undecided.
  rig.say(kOther, 4, 20000, /*afterTurn=*/true);
  ASSERT_EQ(rig.labeler->voices().size(), 3u);

  using VV = SpeakerLabeler::VoiceVerdict;
  const struct {
    const char* name;
    // The last case is 0.6 like the other side but 0.55 like the user, so being nearest to "them"
    // is not enough. The vector {0, 0, 0, 2} shows that an embedding need not have unit length.
    std::vector<float> embedding;
    VV expected;
  } cases[] = {
      {"another length", {1, 0, 0}, {std::nullopt, NotTheirs::noVoiceNear}},
      {"like nobody", {0.1f, -0.5f, -0.5f, -0.7f}, {std::nullopt, NotTheirs::noVoiceNear}},
      {"the user", {0.5f, 0.866f, 0, 0}, {"you", NotTheirs::you}},
      {"undecided", {0.45f, 0, 0.893f, 0}, {std::nullopt, NotTheirs::voiceNotDecided}},
      {"the other side", {0, 0, 0, 2}, {"them", std::nullopt}},
      {"the other side but like the print",
       {0.4f, 0, 0, 0.916f},
       {std::nullopt, NotTheirs::likeThePrint}},
      {"the other side but near the user",
       {0.1f, 0.577f, 0.545f, 0.6f},
       {std::nullopt, NotTheirs::nearTheUser}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rig.labeler->verdictFor(c.embedding), c.expected) << c.name;
  }
}

TEST(SpeakerLabeler, EndFoldAnnouncesEachFoldedVoice) {
  Rig rig(kBasic, {.firstVoice = 5});
  // More than 30 s of "them" makes this voice one that others can fold into. The later two are
  // unlike it and fold all the same.
  rig.say(kThem, 31, 0);
  rig.say(kOther, 4, 40000);
  rig.say(kStranger, 4, 50000);
  // Relabels carry voice numbers, counted from 5 here, not list positions. A second fold finds
  // nothing left to announce.
  EXPECT_EQ(rig.labeler->foldAtEnd(), (std::vector<Relabel>{{6, "them", 5}, {7, "them", 5}}));
  EXPECT_TRUE(rig.labeler->foldAtEnd().empty());
}

TEST(SpeakerLabeler, VerdictsWhileLabelling) {
  Rig rig(kBasic);
  rig.say(kYou, 3, 0);
  // The answers are ignored: the point is that verdictFor may run on another thread while label
  // changes the voices, which a thread sanitizer can check.
  std::thread verdicts([&] {
    for (int i = 0; i < 200; ++i) rig.labeler->verdictFor(std::vector<float>{1, 0, 0, 0});
  });
  for (int i = 0; i < 20; ++i) rig.say(i % 2 ? kThem : kOther, 1.5, 10000 + i * 1600, false, true);
  // The thread uses the rig by reference, so it must end before the rig is destroyed.
  verdicts.join();
  rig.labeler->foldAtEnd();
  EXPECT_GE(rig.labeler->voices().size(), 2u);
}

}  // namespace
}  // namespace brimlow
