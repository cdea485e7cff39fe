/*
 * Turns each microphone line into a verdict on whose voice it holds. label() cuts out the voiced
 * audio, embeds it, then tries from strongest to weakest: join a voice, found a new one, borrow a
 * voice's label without changing it, or follow the voice heard just before. A line with too little
 * voice, or one that none of these takes, goes to poolStep(), which gathers consecutive lines
 * until they can join or found a voice. Both paths end in settle() when they change a voice. Lines
 * must come in time order, because last_ and pool_ carry state from one to the next; verdictFor()
 * only reads the voices.
 */
#include "BLCapture/Transcription/SpeakerLabeler.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace brimlow {
namespace {

constexpr size_t kBlock = 320;  // 20 ms at 16 kHz
constexpr float kVoicedRms = 0.01f;
constexpr double kRate = 16000;
// 6 s at 16 kHz, the same limit as kMaxEmbedSeconds.
constexpr size_t kMaxEmbedSamples = 96000;
// A line may start up to this long before the last one ended and still follow it.
constexpr int64_t kFollowBeforeMs = 1000;
// Labels are compared by content, and an undecided voice (no string) equals neither of these.
constexpr const char* kYou = "you";
constexpr const char* kThem = "them";

SpeakerLabeler::Settings checked(SpeakerLabeler::Settings settings) {
  settings.firstVoice =
      std::clamp<int64_t>(settings.firstVoice, 1, SpeakerLabeler::kLargestFirstVoice);
  return settings;
}

SpeakerVoices::Rules rulesOf(const SpeakerLabeler::Settings& settings) {
  return {.mergeAt = settings.mergeAt,
          .vetoMargin = settings.vetoMargin,
          .mergeScoreGap = settings.mergeScoreGap,
          .shortJoinThreshold = settings.shortJoinThreshold};
}

// The block must not be empty, since its size is the divisor; the callers here pass whole blocks
// of kBlock samples.
float rms(std::span<const float> block) {
  float sum = 0;
  for (float x : block) sum += x * x;
  return std::sqrt(sum / static_cast<float>(block.size()));
}

bool voiced(std::span<const float> block) {
  return rms(block) >= kVoicedRms;
}

// Quiet audio that widens a short stretch: never voice, never the transcriber's own zeros.
bool widens(std::span<const float> block) {
  return !voiced(block) && std::any_of(block.begin(), block.end(), [](float x) { return x != 0; });
}

}  // namespace

SpeakerLabeler::SpeakerLabeler(EmbedOperation embed, SpeakerPrint print)
    : SpeakerLabeler(std::move(embed), std::move(print), Settings()) {}

// settings_ is declared before voices_, so it is already set when rulesOf() reads it; swapping the
// two members would hand voices_ unset rules.
SpeakerLabeler::SpeakerLabeler(EmbedOperation embed, SpeakerPrint print, Settings settings)
    : embed_(std::move(embed)), settings_(checked(settings)), voices_(print, rulesOf(settings_)) {}

// Works in whole 20 ms blocks, so samples after the last full block of `audio` are left out. It
// finds the range from the first to the last voiced block, keeps the pauses inside it, and widens
// the range only when it is shorter than the minimum.
std::optional<std::vector<float>> SpeakerLabeler::gatherVoiced(std::span<const float> audio,
                                                               std::span<const float> before,
                                                               std::span<const float> after,
                                                               double minimumSeconds) {
  const size_t blocks = audio.size() / kBlock;
  const auto block = [&](size_t b) { return audio.subspan(b * kBlock, kBlock); };
  std::optional<size_t> first;
  size_t end = 0, voicedCount = 0;
  for (size_t b = 0; b < blocks; ++b) {
    if (!voiced(block(b))) continue;
    if (!first) first = b;
    end = b + 1;
    ++voicedCount;
  }
  if (!first) return std::nullopt;
  const auto count = static_cast<int64_t>(voicedCount);
  // With 1.0 s this is 16000 / 320 = 50 blocks.
  const int64_t need = std::llround(minimumSeconds * kRate) / static_cast<int64_t>(kBlock);
  size_t low = *first, high = end;
  const auto span = static_cast<int64_t>(high - low);

  if (span >= need) {
    // A long enough range may still be mostly pause. With 50 blocks needed, 40 voiced in a range
    // of 100 is refused (80 < 100), while 40 in a range of 80 passes.
    if (count < need && 2 * count < span) return std::nullopt;
    const auto part = audio.subspan(low * kBlock, (high - low) * kBlock);
    return std::vector<float>(part.begin(), part.end());
  }

  size_t fromBefore = 0, fromAfter = 0;  // blocks taken from around the stretch
  const auto widened = [&] { return static_cast<int64_t>((high - low) + fromBefore + fromAfter); };
  // Each round takes at most one block from behind and one from ahead, so the quiet is spread over
  // both sides. The neighbouring audio is used only once the line's own blocks on that side are
  // used up, which keeps the result in time order. A side stops at a block that is voiced or all
  // zeros, and the loop ends when both sides have stopped.
  while (widened() < need) {
    bool tookBack = false;
    if (low > 0) {
      if (widens(block(low - 1))) {
        --low;
        tookBack = true;
      }
    } else if (before.size() >= (fromBefore + 1) * kBlock) {
      if (widens(before.subspan(before.size() - (fromBefore + 1) * kBlock, kBlock))) {
        ++fromBefore;
        tookBack = true;
      }
    }
    // Checked again between the two sides so that the forward step cannot overshoot the minimum by
    // a block.
    if (widened() >= need) break;
    bool tookForward = false;
    if (high < blocks) {
      if (widens(block(high))) {
        ++high;
        tookForward = true;
      }
    } else if (after.size() >= (fromAfter + 1) * kBlock) {
      if (widens(after.subspan(fromAfter * kBlock, kBlock))) {
        ++fromAfter;
        tookForward = true;
      }
    }
    if (!tookForward && !tookBack) break;
  }
  // Quiet may make up at most half of the result: for 50 blocks, 25 voiced ones pass and 24 are
  // refused.
  if (widened() < need || (count < need && widened() > 2 * count)) return std::nullopt;
  std::vector<float> gathered;
  gathered.reserve(static_cast<size_t>(widened()) * kBlock);
  const auto append = [&](std::span<const float> part) {
    gathered.insert(gathered.end(), part.begin(), part.end());
  };
  append(before.last(fromBefore * kBlock));
  append(audio.subspan(low * kBlock, (high - low) * kBlock));
  append(after.first(fromAfter * kBlock));
  return gathered;
}

std::optional<Embedding> SpeakerLabeler::embedUnit(std::span<const float> audio) const {
  if (audio.size() > kMaxEmbedSamples) audio = audio.last(kMaxEmbedSamples);
  std::optional<Embedding> embedding = embed_(audio);
  // An unusable print has an empty unit, so the size test refuses every embedding then. Reading
  // the unit needs no lock because it is set only during construction.
  if (!embedding || embedding->empty() || embedding->size() != voices_.printUnit().size()) {
    return std::nullopt;
  }
  // One value that is not finite would make the voice it joins useless for the rest of the run.
  if (!Embeddings::allFinite(*embedding)) return std::nullopt;
  return Embeddings::normalize(*embedding);
}

// True when there is enough speech to judge and it is unlike the user: at the defaults, 3 s
// scoring 0.2 is rejected, but 2 s scoring 0.2 is not.
bool SpeakerLabeler::rejects(double seconds, float youScore) const {
  return seconds >= voices_.print().minLabelSeconds && youScore < voices_.print().rejectThreshold;
}

// last_ must be set. At the default of 3 s a gap of 3000 ms is still within and 3001 ms is not;
// the negated test also lets a followSeconds that is not a number count as within.
bool SpeakerLabeler::withinFollow(int64_t tStart) const {
  // In doubles: the shell's followSeconds may be any number.
  const double gap = static_cast<double>(tStart) - static_cast<double>(last_->tEnd);
  return !(gap > std::trunc(settings_.followSeconds * 1000));
}

// A "them" voice that the stretch sounds clearly less like than like the user.
bool SpeakerLabeler::soundsLikeUserNotThem(const SpeakerVoices::Voice& voice,
                                           std::span<const float> unit, float youScore) const {
  const SpeakerPrint& print = voices_.print();
  return voice.decided == kThem && youScore >= print.rejectThreshold &&
         youScore - Embeddings::dot(unit, voice.centroid) >= print.youMargin;
}

// Picks the live voice with the highest boosted likeness; on a tie the lower index wins. The raw
// similarity is kept beside it because the weaker short join must not profit from the head start.
std::optional<SpeakerLabeler::Near> SpeakerLabeler::nearestVoice(std::span<const float> unit,
                                                                 int64_t tStart, bool afterTurn,
                                                                 bool rejected) const {
  const float youScore = voices_.youScore(unit);
  constexpr size_t kNone = SIZE_MAX;
  size_t favoured = kNone;  // the voice with the head start
  if (!afterTurn && last_ && withinFollow(tStart)) {
    // The last voice may have been merged away since, so its index is resolved to the voice that
    // is still live.
    favoured = voices_.root(last_->voice);
    if (soundsLikeUserNotThem(voices_[favoured], unit, youScore)) favoured = kNone;
  }
  std::optional<Near> nearest;
  for (size_t i = 0; i < voices_.all().size(); ++i) {
    const SpeakerVoices::Voice& voice = voices_[i];
    if (!voice.live()) continue;
    // Audio already rejected as the user's must not join a "you" voice that scores far above it,
    // as it would pull that voice's centroid away from the user.
    if (rejected && voice.decided == kYou && voice.score - youScore >= settings_.vetoMargin) {
      continue;
    }
    const float similarity = Embeddings::dot(unit, voice.centroid);
    // At the defaults, the last voice at 0.32 counts as 0.47: it beats another voice at 0.40 and
    // passes the join threshold of 0.45.
    const float boosted = similarity + (favoured == i ? settings_.headStart : 0.0f);
    if (!nearest || boosted > nearest->boosted) nearest = Near{i, similarity, boosted};
  }
  return nearest;
}

// Gives a short line the previous line's voice when the timing allows it, without adding the audio
// to that voice. A turn change or a clear mismatch also clears last_, so later lines cannot follow
// it either; a mere timing miss leaves last_ alone.
std::optional<size_t> SpeakerLabeler::followLast(int64_t tStart, int64_t tEnd, bool afterTurn,
                                                 std::span<const float> unit, bool rejected) {
  if (afterTurn) {
    last_.reset();
    return std::nullopt;
  }
  if (!last_) return std::nullopt;
  if (!withinFollow(tStart) || tStart < last_->tEnd - kFollowBeforeMs) return std::nullopt;
  const size_t m = voices_.root(last_->voice);
  const float youScore = voices_.youScore(unit);
  const SpeakerVoices::Voice& voice = voices_[m];
  if (soundsLikeUserNotThem(voice, unit, youScore) ||
      (rejected && voice.decided == kYou && voice.score - youScore >= settings_.vetoMargin)) {
    last_.reset();
    return std::nullopt;
  }
  // Moving the end forward lets a run of short lines follow one another, each measured from the
  // line before it.
  last_ = Last{m, tEnd};
  return m;
}

// The order matters: the score must match the new centroid before mergePass() and decide() read
// it, and deciding after merging judges the combined voices. Voice `j` may itself be merged away,
// so the verdict and last_ use its root.
SpeakerLabeler::Labelled SpeakerLabeler::settle(size_t j, int64_t tEnd,
                                                std::optional<float> alike) {
  voices_[j].score = voices_.youScore(voices_[j].centroid);
  const std::vector<size_t> merged = voices_.mergePass();
  const size_t r = voices_.root(j);
  const std::vector<size_t> changed = voices_.decide();
  last_ = Last{r, tEnd};
  Labelled result;
  // Runs after decide(), so a merge relabel already carries the surviving voice's new label.
  for (size_t m : merged) {
    const size_t root = voices_.root(m);
    result.relabels.push_back({number(m), voices_[root].decided, number(root)});
  }
  for (size_t c : changed) result.relabels.push_back({number(c), voices_[c].decided, {}});
  result.verdict = {number(r), voices_[r].decided, voices_[r].score, alike};
  return result;
}

SpeakerLabeler::Labelled SpeakerLabeler::label(std::span<const float> audio, int64_t tStart,
                                               int64_t tEnd, bool afterTurn, bool follows,
                                               std::span<const float> before,
                                               std::span<const float> after) {
  const std::optional<std::vector<float>> gathered =
      gatherVoiced(audio, before, after, settings_.minimumSeconds);
  if (!gathered) {
    {
      std::lock_guard guard(lock_);
      // Too little voice to tell who spoke, so the next line may not lean on the voice before this
      // one.
      last_.reset();
    }
    // The whole line is pooled, pauses included, since no voiced part could be cut out.
    return poolStep(audio, tStart, tEnd, afterTurn, follows, {});
  }
  const std::optional<Embedding> unit = embedUnit(*gathered);
  if (!unit) {
    std::lock_guard guard(lock_);
    // A line that could not be embedded breaks the run, so the pooled audio before it is dropped
    // instead of being joined to what comes after.
    pool_.reset();
    return {};
  }
  const double seconds = static_cast<double>(gathered->size()) / kRate;

  std::unique_lock guard(lock_);
  const bool rejected = rejects(seconds, voices_.youScore(*unit));
  const std::optional<Near> near = nearestVoice(*unit, tStart, afterTurn, rejected);
  const std::optional<float> alike = near ? std::optional<float>(near->similarity) : std::nullopt;

  // Only this branch and the next change a voice. Each branch that settles a line also empties the
  // pool, so that audio from both sides of a settled line is never judged as one stretch.
  if (near && near->boosted >= settings_.joinThreshold) {
    voices_[near->voice].add(*unit, seconds, tStart, tEnd);
    pool_.reset();
    return settle(near->voice, tEnd, alike);
  }
  // Four seconds are enough to found a voice; 2.5 s (the default minLabelSeconds) are enough only
  // while fewer than two voices are live. With two live voices, 3 s that match neither try the
  // weaker rules below.
  if (seconds >= kPoolSeconds ||
      (seconds >= voices_.print().minLabelSeconds && voices_.liveCount() < 2)) {
    const size_t j = voices_.add(SpeakerVoices::Voice::made(*unit, seconds, tStart, tEnd));
    pool_.reset();
    return settle(j, tEnd, alike);
  }
  // Likeness from 0.3 up is enough to borrow the label but not to join, so the voice's sum,
  // seconds and centroid stay as they were.
  if (near && near->similarity >= settings_.shortJoinThreshold) {
    const SpeakerVoices::Voice& voice = voices_[near->voice];
    last_ = Last{near->voice, tEnd};
    pool_.reset();
    return {{number(near->voice), voice.decided, voice.score, alike}, {}};
  }
  if (std::optional<size_t> followed = followLast(tStart, tEnd, afterTurn, *unit, rejected)) {
    pool_.reset();
    // No score is given, because the label comes from timing and not from how this line sounds.
    return {{number(*followed), voices_[*followed].decided, std::nullopt, alike}, {}};
  }
  // poolStep() takes the same non-recursive lock, so holding it here would deadlock.
  guard.unlock();
  return poolStep(*gathered, tStart, tEnd, afterTurn, follows, {{}, {}, {}, alike});
}

SpeakerLabeler::Labelled SpeakerLabeler::poolStep(std::span<const float> audio, int64_t tStart,
                                                  int64_t tEnd, bool afterTurn, bool follows,
                                                  Verdict verdict) {
  Pool ripe;
  {
    std::lock_guard guard(lock_);
    if (pool_ && follows && !afterTurn) {
      pool_->samples.insert(pool_->samples.end(), audio.begin(), audio.end());
    } else {
      // A new pool keeps the start time and turn flag of its first line; nearestVoice() later uses
      // them to decide on the head start.
      pool_ = Pool{std::vector<float>(audio.begin(), audio.end()), tStart, afterTurn};
    }
    // 4 s is 64000 samples. Until then the line gets the verdict passed in, which names no voice
    // and at most says how alike it was.
    if (static_cast<double>(pool_->samples.size()) / kRate < kPoolSeconds) {
      return {std::move(verdict), {}};
    }
    // The samples are moved out under the lock so that they can be embedded without it; if
    // embedding then fails, they are gone and the next line starts a new pool.
    ripe = std::move(*pool_);
    pool_.reset();
  }
  const double seconds = static_cast<double>(ripe.samples.size()) / kRate;
  const std::optional<Embedding> unit = embedUnit(ripe.samples);
  if (!unit) return {std::move(verdict), {}};

  std::lock_guard guard(lock_);
  const bool rejected = rejects(seconds, voices_.youScore(*unit));
  const std::optional<Near> near = nearestVoice(*unit, ripe.tStart, ripe.afterTurn, rejected);
  const std::optional<float> alike = near ? std::optional<float>(near->similarity) : std::nullopt;
  if (near && near->boosted >= settings_.joinThreshold) {
    voices_[near->voice].add(*unit, seconds, ripe.tStart, tEnd);
    return settle(near->voice, tEnd, alike);
  }
  // A ripe pool is long enough to found a voice, so the short join and the follow rule are not
  // tried.
  const size_t j = voices_.add(SpeakerVoices::Voice::made(*unit, seconds, ripe.tStart, tEnd));
  return settle(j, tEnd, alike);
}

// Compares raw likeness, with no head start, and changes nothing. "Them" is the last answer left
// after every ground for doubt has been ruled out, so the order of the tests decides which reason
// is reported.
SpeakerLabeler::VoiceVerdict SpeakerLabeler::verdictFor(std::span<const float> embedding) const {
  const std::span<const float> print = voices_.printUnit();
  if (print.empty() || print.size() != embedding.size() || !Embeddings::allFinite(embedding)) {
    return {std::nullopt, NotTheirs::noVoiceNear};
  }
  const Embedding unit = Embeddings::normalize(embedding);
  std::lock_guard guard(lock_);
  std::optional<size_t> best;
  float likeness = 0;
  for (size_t i = 0; i < voices_.all().size(); ++i) {
    if (!voices_[i].live()) continue;
    const float similarity = Embeddings::dot(unit, voices_[i].centroid);
    if (!best || similarity > likeness) {
      best = i;
      likeness = similarity;
    }
  }
  if (!best || likeness < settings_.joinThreshold) return {std::nullopt, NotTheirs::noVoiceNear};
  const SpeakerVoices::Voice& voice = voices_[*best];
  if (!voice.decided) return {std::nullopt, NotTheirs::voiceNotDecided};
  if (voice.decided == kYou) return {kYou, NotTheirs::you};
  if (voices_.youScore(unit) >= voices_.print().rejectThreshold) {
    return {std::nullopt, NotTheirs::likeThePrint};
  }
  // A "you" voice almost as near as the best one makes "them" doubtful: with the best at 0.60 and
  // a margin of 0.1, a "you" voice at 0.52 refuses it and one at 0.45 does not.
  for (const SpeakerVoices::Voice& other : voices_.all()) {
    if (other.live() && other.decided == kYou &&
        Embeddings::dot(unit, other.centroid) > likeness - voices_.print().youMargin) {
      return {std::nullopt, NotTheirs::nearTheUser};
    }
  }
  return {kThem, std::nullopt};
}

// Turns indexes into voice numbers. Every fold is from one "them" voice into another, so the label
// is the same for all. Audio still waiting in the pool is not labelled here.
std::vector<SpeakerLabeler::Relabel> SpeakerLabeler::foldAtEnd() {
  std::lock_guard guard(lock_);
  std::vector<Relabel> relabels;
  for (const SpeakerVoices::Fold& fold : voices_.foldAtEnd()) {
    relabels.push_back({number(fold.voice), kThem, number(fold.into)});
  }
  return relabels;
}

std::vector<SpeakerVoices::Voice> SpeakerLabeler::voices() const {
  std::lock_guard guard(lock_);
  return voices_.all();
}

}  // namespace brimlow
