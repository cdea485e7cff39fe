// Tells, for the microphone's lines, which voice spoke and whether it is the user ("you") or
// the other side ("them"): it embeds the voiced audio of each line, clusters the lines into
// numbered voices as the call goes on, and compares the voices with the user's voice print.
// Lines too short to judge alone wait in a pool until 4 s of them can be judged together.
//
//   SpeakerLabeler labeler(embed, print, {.firstVoice = 3});
//   auto [verdict, relabels] = labeler.label(audio16k, tStart, tEnd, afterTurn, follows,
//                                            before, after);   // on the transcriber's task
//   auto [speaker, reason] = labeler.verdictFor(embedding);     // from any thread
//   for (auto& relabel : labeler.foldAtEnd()) ...               // once, when the run ends
//
// One lock guards the voices, the last decided stretch and the pool; embedding always runs
// outside it, so verdicts on the voice heard now go on while a line is being embedded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "BLCapture/Core/NotTheirs.h"
#include "BLCapture/Transcription/Embedding.h"
#include "BLCapture/Transcription/SpeakerPrint.h"
#include "BLCapture/Transcription/SpeakerVoices.h"

namespace brimlow {

class SpeakerLabeler {
 public:
  static constexpr float kDefaultShortJoinThreshold = 0.3f;
  static constexpr float kDefaultMergeAt = 0.55f;
  static constexpr double kDefaultFollowSeconds = 3.0;
  static constexpr float kDefaultVetoMargin = 0.3f;
  static constexpr float kDefaultMergeScoreGap = 0.2f;
  static constexpr double kMaxEmbedSeconds = 6;
  static constexpr double kPoolSeconds = 4;
  static constexpr double kAnchorSeconds = SpeakerVoices::kAnchorSeconds;
  // Voice numbers are an index plus the first number; the shell's first number is kept below
  // this so that no number can overflow.
  static constexpr int64_t kLargestFirstVoice = 1'000'000'000;

  // The values the capture service makes a labeller with.
  struct Settings {
    int64_t firstVoice = 1;  // below 2 counts as 1
    double minimumSeconds = 1.0;
    float joinThreshold = 0.45f;
    float shortJoinThreshold = kDefaultShortJoinThreshold;
    float headStart = 0.15f;
    float mergeAt = kDefaultMergeAt;
    double followSeconds = kDefaultFollowSeconds;
    float vetoMargin = kDefaultVetoMargin;
    float mergeScoreGap = kDefaultMergeScoreGap;
  };

  // What a line gets: its voice's number, label and you-score, and how alike it was.
  struct Verdict {
    std::optional<int64_t> voice;
    std::optional<std::string> speaker;
    std::optional<float> score;
    std::optional<float> alike;
    bool operator==(const Verdict&) const = default;
  };

  // A voice's new label, or (with `into`) the voice it was merged into.
  struct Relabel {
    int64_t voice = 0;
    std::optional<std::string> speaker;
    std::optional<int64_t> into;
    bool operator==(const Relabel&) const = default;
  };

  struct Labelled {
    Verdict verdict;
    std::vector<Relabel> relabels;
  };

  struct VoiceVerdict {
    std::optional<std::string> speaker;
    std::optional<NotTheirs> reason;
    bool operator==(const VoiceVerdict&) const = default;
  };

  SpeakerLabeler(EmbedOperation embed, SpeakerPrint print);
  SpeakerLabeler(EmbedOperation embed, SpeakerPrint print, Settings settings);
  SpeakerLabeler(const SpeakerLabeler&) = delete;
  SpeakerLabeler& operator=(const SpeakerLabeler&) = delete;

  // One line (or piece of a line) of 16 kHz audio, in time order, one at a time. `follows`:
  // no utterance end since the previous line; `before`/`after`: up to 1 s of the channel's
  // audio around it. Never fails.
  Labelled label(std::span<const float> audio, int64_t tStart, int64_t tEnd, bool afterTurn,
                 bool follows, std::span<const float> before = {},
                 std::span<const float> after = {});

  // Who an embedding (not yet normalised) sounds like, and if not "them", why not.
  VoiceVerdict verdictFor(std::span<const float> embedding) const;

  // Folds the short "them" voices into long ones; one relabel per folded voice.
  std::vector<Relabel> foldAtEnd();

  // How audio is embedded; voice turns are handed the same operation.
  const EmbedOperation& embed() const { return embed_; }
  const Settings& settings() const { return settings_; }

  // Its last 6 s, embedded and normalised; absent when that fails or the embedding does not
  // match the print. Takes no lock.
  std::optional<Embedding> embedUnit(std::span<const float> audio) const;

  // The voiced part of a stretch, widened with quiet (never inserted silence) to
  // `minimumSeconds` when it is shorter; absent when too little of it is voiced.
  static std::optional<std::vector<float>> gatherVoiced(std::span<const float> audio,
                                                        std::span<const float> before,
                                                        std::span<const float> after,
                                                        double minimumSeconds);

  // A copy of the voices, for tests and diagnostics.
  std::vector<SpeakerVoices::Voice> voices() const;

 private:
  struct Last {
    size_t voice;  // index
    int64_t tEnd;
  };
  struct Pool {
    std::vector<float> samples;
    int64_t tStart = 0;
    bool afterTurn = false;
  };
  struct Near {
    size_t voice;
    float similarity;
    float boosted;
  };

  Labelled poolStep(std::span<const float> audio, int64_t tStart, int64_t tEnd, bool afterTurn,
                    bool follows, Verdict verdict);
  // The rest of a stretch or pool that joined or made voice `j`; under the lock.
  Labelled settle(size_t j, int64_t tEnd, std::optional<float> alike);
  std::optional<Near> nearestVoice(std::span<const float> unit, int64_t tStart, bool afterTurn,
                                   bool rejected) const;
  std::optional<size_t> followLast(int64_t tStart, int64_t tEnd, bool afterTurn,
                                   std::span<const float> unit, bool rejected);
  bool withinFollow(int64_t tStart) const;
  bool rejects(double seconds, float youScore) const;
  bool soundsLikeUserNotThem(const SpeakerVoices::Voice& voice, std::span<const float> unit,
                             float youScore) const;
  int64_t number(size_t index) const { return static_cast<int64_t>(index) + settings_.firstVoice; }

  const EmbedOperation embed_;
  const Settings settings_;
  mutable std::mutex lock_;
  SpeakerVoices voices_;
  std::optional<Last> last_;
  std::optional<Pool> pool_;
};

}  // namespace brimlow
