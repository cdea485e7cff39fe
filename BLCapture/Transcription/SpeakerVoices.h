// The voices a speaker labeller has heard and the rules that work on them alone: the user's
// you-score, the you/them decision, the merge pass and the end fold. It takes no lock and
// embeds nothing; the labeller holds it under its lock.
//
//   SpeakerVoices voices(print, {.mergeAt = 0.55f, .shortJoinThreshold = 0.3f});
//   voices.add(SpeakerVoices::Voice::made(unit, 3.0, 0, 3000));
//   auto merged = voices.mergePass();      // indexes of the voices merged away
//   auto changed = voices.decide();        // indexes whose "you"/"them" changed
//
// Voices are never removed: a merged voice stays with `mergedInto` pointing at the voice that
// absorbed it (chains stay one step long), so indexes, and the numbers made from them, last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BLCapture/Transcription/Embedding.h"
#include "BLCapture/Transcription/SpeakerPrint.h"

namespace brimlow {

class SpeakerVoices {
 public:
  static constexpr double kAnchorSeconds = 30;  // a "them" voice that others fold into at the end

  struct Rules {
    float mergeAt = 0.55f;            // centroid likeness at which two voices merge
    float vetoMargin = 0.3f;          // how far a "you" voice's score must lead to keep apart
    float mergeScoreGap = 0.2f;       // score gap that keeps voices heard at once apart
    float shortJoinThreshold = 0.3f;  // likeness for the end fold to pick a nearest anchor
  };

  struct Voice {
    std::vector<float> sum;  // Σ unit embedding × seconds
    double seconds = 0;
    Embedding centroid;
    float score = 0;                     // likeness to the user's print
    std::optional<std::string> decided;  // "you", "them" or undecided
    std::optional<size_t> mergedInto;
    int64_t first = 0, last = 0;  // ms on the capture clock

    static Voice made(std::span<const float> unit, double seconds, int64_t first, int64_t last);
    bool live() const { return !mergedInto; }
    void add(std::span<const float> unit, double seconds, int64_t tStart, int64_t tEnd);
    void absorb(const Voice& other);  // leaves `score` as it is
  };

  // Voice `voice` was folded into voice `into` (indexes).
  struct Fold {
    size_t voice = 0;
    size_t into = 0;
    bool operator==(const Fold&) const = default;
  };

  // The print's vector (normalised) and its other-microphone prints of the same length make
  // the units the you-score is taken against. A print with no direction (a value that is not
  // finite, or all zeros) would make every score NaN or 0: it gives no units, so no embedding
  // ever matches its length.
  SpeakerVoices(const SpeakerPrint& print, Rules rules);

  const SpeakerPrint& print() const { return print_; }
  const Rules& rules() const { return rules_; }
  // Empty when the print is unusable.
  std::span<const float> printUnit() const;

  // The highest likeness of a unit vector to the user's units; 0 without units.
  float youScore(std::span<const float> unit) const;

  const std::vector<Voice>& all() const { return voices_; }
  Voice& operator[](size_t index) { return voices_[index]; }
  const Voice& operator[](size_t index) const { return voices_[index]; }
  size_t add(Voice voice);  // answers its index
  size_t liveCount() const;
  size_t root(size_t index) const;

  // Labels every live voice from the scores; answers the indexes whose label changed.
  std::vector<size_t> decide();
  // Merges alike live voices until none is left to merge; answers the indexes merged away or
  // re-pointed, each once, in the order that happened.
  std::vector<size_t> mergePass();
  // Folds every short "them" voice into a long one; answers the folds in voice order.
  std::vector<Fold> foldAtEnd();

 private:
  bool mergeable(const Voice& a, const Voice& b) const;
  // Points `from` at `into` and every voice that pointed at `from` too; appends those to `moved`.
  void mergeInto(size_t from, size_t into, std::vector<size_t>* moved);

  SpeakerPrint print_;
  Rules rules_;
  std::vector<Embedding> units_;
  std::vector<Voice> voices_;
};

}  // namespace brimlow
