/*
 * Keeps each voice as a sum of unit embeddings weighted by seconds, and merges, labels and folds
 * voices by comparing centroids, scores and speech time. Adding speech moves the centroid but not
 * the score, so the caller must store a fresh youScore() before mergePass(), and run decide()
 * after that so that it judges the merged voices. foldAtEnd() relies on the labels decide() left
 * behind. The print's units are fixed at construction, while everything else changes in place and
 * needs the caller's lock.
 */
#include "BLCapture/Transcription/SpeakerVoices.h"

#include <algorithm>
#include <cmath>

namespace brimlow {
namespace {

constexpr const char* kYou = "you";
constexpr const char* kThem = "them";

}  // namespace

// `unit` must already be normalised, as it becomes the centroid unchanged. The voice starts
// undecided with score 0, which is not a real score until the caller sets one.
SpeakerVoices::Voice SpeakerVoices::Voice::made(std::span<const float> unit, double seconds,
                                                int64_t first, int64_t last) {
  Voice voice;
  voice.sum.resize(unit.size());
  for (size_t i = 0; i < unit.size(); ++i) voice.sum[i] = unit[i] * static_cast<float>(seconds);
  voice.seconds = seconds;
  voice.centroid.assign(unit.begin(), unit.end());
  voice.first = first;
  voice.last = last;
  return voice;
}

void SpeakerVoices::Voice::add(std::span<const float> unit, double addedSeconds, int64_t tStart,
                               int64_t tEnd) {
  if (!sum.empty()) {
    for (size_t i = 0; i < sum.size() && i < unit.size(); ++i) {
      sum[i] += unit[i] * static_cast<float>(addedSeconds);
    }
  }
  seconds += addedSeconds;
  // Taken from the running sum, not from the old centroid, because normalising loses the weight: 1
  // s added to a 3 s voice must count for a quarter.
  centroid = Embeddings::normalize(sum);
  first = std::min(first, tStart);
  last = std::max(last, tEnd);
}

// Adding the sums gives the centroid the voice would have if it had heard both voices' stretches
// itself. `other` is not marked as merged here; mergeInto() does that.
void SpeakerVoices::Voice::absorb(const Voice& other) {
  if (!sum.empty()) {
    for (size_t i = 0; i < sum.size() && i < other.sum.size(); ++i) sum[i] += other.sum[i];
  }
  seconds += other.seconds;
  centroid = Embeddings::normalize(sum);
  first = std::min(first, other.first);
  last = std::max(last, other.last);
}

SpeakerVoices::SpeakerVoices(const SpeakerPrint& print, Rules rules)
    : print_(print), rules_(rules) {
  if (!Embeddings::hasDirection(print.vector)) {
    // One empty unit keeps units_.front() valid, which printUnit() and youScore() rely on. The
    // other microphones are not used in its place.
    units_.emplace_back();
    return;
  }
  units_.push_back(Embeddings::normalize(print.vector));
  for (const auto& other : print.otherMicrophones) {
    if (other.size() == units_.front().size() && Embeddings::hasDirection(other)) {
      units_.push_back(Embeddings::normalize(other));
    }
  }
}

std::span<const float> SpeakerVoices::printUnit() const {
  return units_.front();
}

// Taking the best microphone lets one good match suffice: likenesses of 0.28 and 0.41 score 0.41,
// above the default reject threshold of 0.3.
float SpeakerVoices::youScore(std::span<const float> unit) const {
  if (units_.front().empty()) return 0;
  float best = Embeddings::dot(unit, units_.front());
  for (size_t i = 1; i < units_.size(); ++i)
    best = std::max(best, Embeddings::dot(unit, units_[i]));
  return best;
}

// Growing the vector can move the voices, so references from operator[] do not survive this call;
// indexes do.
size_t SpeakerVoices::add(Voice voice) {
  voices_.push_back(std::move(voice));
  return voices_.size() - 1;
}

size_t SpeakerVoices::liveCount() const {
  return static_cast<size_t>(
      std::count_if(voices_.begin(), voices_.end(), [](const Voice& v) { return v.live(); }));
}

size_t SpeakerVoices::root(size_t index) const {
  // Chains are one step long after every merge, but a longer one still ends.
  for (size_t steps = 0; voices_[index].mergedInto && steps <= voices_.size(); ++steps) {
    index = *voices_[index].mergedInto;
  }
  return index;
}

// Scores are judged against the best one among live voices with enough speech. At the defaults
// with a best of 0.62, a voice at 0.50 is "them", as it is under 0.52; one at 0.55 stays undecided
// until it has 30 s and then becomes "you". A voice under 0.3 is "them" even if it is the best.
std::vector<size_t> SpeakerVoices::decide() {
  const double minSeconds = print_.minLabelSeconds;
  std::optional<float> top;
  for (const Voice& voice : voices_) {
    if (voice.live() && voice.seconds >= minSeconds) {
      top = top ? std::max(*top, voice.score) : voice.score;
    }
  }
  if (!top) return {};
  std::vector<size_t> changed;
  for (size_t i = 0; i < voices_.size(); ++i) {
    Voice& voice = voices_[i];
    if (!voice.live()) continue;
    std::optional<std::string> label;
    if (voice.seconds < minSeconds) {
      label = std::nullopt;
    } else if (voice.score < print_.rejectThreshold) {
      label = kThem;
    } else if (voice.score == *top) {
      label = kYou;
    } else if (voice.score < *top - print_.youMargin) {
      label = kThem;
    } else if (voice.seconds >= print_.maxLabelSeconds) {
      label = kYou;
    }
    // A label can also be withdrawn: a voice that moves into the margin before it has
    // maxLabelSeconds goes back to undecided and is reported as changed.
    if (label != voice.decided) {
      voice.decided = std::move(label);
      changed.push_back(i);
    }
  }
  return changed;
}

bool SpeakerVoices::mergeable(const Voice& a, const Voice& b) const {
  if (Embeddings::dot(a.centroid, b.centroid) < rules_.mergeAt) return false;
  // Strict, so a voice that starts just when the other ends does not overlap it. Overlapping
  // voices with clearly different scores are taken as two people.
  const bool overlap = std::max(a.first, b.first) < std::min(a.last, b.last);
  if (std::abs(a.score - b.score) >= rules_.mergeScoreGap && overlap) return false;
  // Keeps clear non-user speech out of a "you" voice: 0.65 against 0.25 is a lead of 0.40 and
  // blocks the merge at the defaults, but against 0.32 nothing blocks, as that is not below 0.3.
  // Tested both ways since either voice may be the "you". The labels are those of the last
  // decide().
  const auto vetoes = [&](const Voice& you, const Voice& other) {
    return you.decided == kYou && other.seconds >= print_.minLabelSeconds &&
           other.score < print_.rejectThreshold && you.score - other.score >= rules_.vetoMargin;
  };
  return !vetoes(a, b) && !vetoes(b, a);
}

void SpeakerVoices::mergeInto(size_t from, size_t into, std::vector<size_t>* moved) {
  voices_[from].mergedInto = into;
  if (moved) moved->push_back(from);
  for (size_t i = 0; i < voices_.size(); ++i) {
    if (i != from && voices_[i].mergedInto == from) {
      voices_[i].mergedInto = into;
      if (moved) moved->push_back(i);
    }
  }
}

std::vector<size_t> SpeakerVoices::mergePass() {
  std::vector<size_t> merged;
  // Starts over after each merge, because the survivor's new centroid, score, seconds and time
  // range can allow or forbid pairs already tested. It ends because every round leaves one live
  // voice fewer.
  for (;;) {
    std::vector<size_t> candidates;
    for (size_t i = 0; i < voices_.size(); ++i) {
      if (voices_[i].live() && voices_[i].seconds >= print_.minLabelSeconds)
        candidates.push_back(i);
    }
    std::optional<std::pair<size_t, size_t>> pair;
    for (size_t x = 0; x < candidates.size() && !pair; ++x) {
      for (size_t y = x + 1; y < candidates.size() && !pair; ++y) {
        if (mergeable(voices_[candidates[x]], voices_[candidates[y]])) {
          pair = {candidates[x], candidates[y]};
        }
      }
    }
    if (!pair) break;
    auto [a, b] = *pair;
    // The voice with more speech survives and keeps its number; on a tie the older index does.
    const size_t survivor = voices_[b].seconds > voices_[a].seconds ? b : a;
    const size_t other = survivor == a ? b : a;
    voices_[survivor].absorb(voices_[other]);
    voices_[survivor].score = youScore(voices_[survivor].centroid);
    mergeInto(other, survivor, &merged);
  }
  // A voice can be listed twice: 2 merged into 1 and then 1 into 0 gives 2, 1, 2, which becomes 2,
  // 1. Its final target is found through root().
  std::vector<size_t> unique;
  for (size_t index : merged) {
    if (std::find(unique.begin(), unique.end(), index) == unique.end()) unique.push_back(index);
  }
  return unique;
}

std::vector<SpeakerVoices::Fold> SpeakerVoices::foldAtEnd() {
  std::vector<size_t> them, anchors;
  for (size_t i = 0; i < voices_.size(); ++i) {
    if (voices_[i].live() && voices_[i].decided == kThem) {
      them.push_back(i);
      if (voices_[i].seconds >= kAnchorSeconds) anchors.push_back(i);
    }
  }
  // Without a long "them" voice there is nothing to fold into, and the short ones stay separate.
  if (anchors.empty()) return {};
  // Chosen before any folding, so the speech absorbed below does not change which anchor is the
  // fallback.
  size_t longest = anchors.front();
  for (size_t anchor : anchors) {
    if (voices_[anchor].seconds > voices_[longest].seconds) longest = anchor;
  }
  std::vector<Fold> folds;
  for (size_t c : them) {
    if (voices_[c].seconds >= kAnchorSeconds) continue;
    size_t best = anchors.front();
    float bestLikeness = Embeddings::dot(voices_[c].centroid, voices_[best].centroid);
    for (size_t anchor : anchors) {
      const float likeness = Embeddings::dot(voices_[c].centroid, voices_[anchor].centroid);
      if (likeness > bestLikeness) {
        best = anchor;
        bestLikeness = likeness;
      }
    }
    // Likenesses of 0.35 and 0.20 pick the first anchor; 0.25 and 0.20 are both under 0.3, so the
    // longest anchor is used even if it is not the nearest.
    const size_t target = bestLikeness >= rules_.shortJoinThreshold ? best : longest;
    // The anchor's centroid moves with each fold, so voice order affects the likenesses of later
    // voices.
    voices_[target].absorb(voices_[c]);
    // Voices that had been merged into `c` are re-pointed too but not listed; the result names
    // only the direct folds.
    mergeInto(c, target, nullptr);
    folds.push_back({c, target});
  }
  return folds;
}

}  // namespace brimlow
