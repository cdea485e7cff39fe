// Decides at each pause of a voice-labelling channel whether the words spoken so far may go out
// early as the other side's ("them"), and tallies why the others were held back. Only the
// words spoken since the other side's voice began are sent.
//
//   PauseVerdicts verdicts;                          // lives on the pipeline's queue
//   if (auto text = verdicts.pauseWithWords(transcriber)) sendWords(*text, "them");
//   ...
//   if (auto late = verdicts.checkOwed(transcriber)) sendWords(*late, "them");
//   verdicts.giveUpOwed();                           // speech came back first
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BLCapture/Core/ChannelTranscriber.h"
#include "BLCapture/Core/NotTheirs.h"
#include "BLCapture/Transcription/PauseVoices.h"

namespace brimlow {

inline constexpr const char* kThem = "them";
inline constexpr const char* kYou = "you";

// The current run of the other side's voice within one utterance.
struct TheirRun {
  enum class Known { nothingYet, them, you, notKnown };

  std::optional<int64_t> from;  // analyzer position where the run began
  Known last = Known::nothingYet;

  bool operator==(const TheirRun&) const = default;

  void note(const std::optional<std::string>& speaker, int64_t voiceFrom, int64_t lineFrom);
};

struct VoiceVerdict {
  std::optional<std::string> speaker;
  std::string text;  // the words to send as the other side's; may be empty
  std::optional<NotTheirs> why;

  bool operator==(const VoiceVerdict&) const = default;
  bool isTheirsToSend() const { return speaker == kThem && !text.empty(); }
};

class PauseVerdicts {
 public:
  // Asks the transcriber about the voice heard now and advances the run.
  VoiceVerdict voiceVerdict(ChannelTranscriber& transcriber);

  // A pause reached while the transcriber had no words yet.
  void pauseWithoutWords() { pauses_.noWordsYet += 1; }
  // A pause reached with words so far: the text to send as theirs now, or nothing (then owed).
  std::optional<std::string> pauseWithWords(ChannelTranscriber& transcriber);
  // On a quiet frame of an owed pause: the text to send late as theirs, or nothing.
  std::optional<std::string> checkOwed(ChannelTranscriber& transcriber);
  // A words flush found their words for the owed pause: it went up late.
  void owedSentLate();
  // A words flush found nothing to send for the owed pause; a reason replaces the old one.
  void owedStillBecause(std::optional<NotTheirs> why);
  void giveUpOwed();

  bool owed() const { return owed_; }
  std::optional<NotTheirs> owedWhy() const { return owedWhy_; }
  // The tallies with an owed pause counted as given up; nothing here changes.
  PauseVoices snapshot() const;
  // A new utterance, or the channel was paused: the other side's run starts afresh.
  void startRun() { run_ = TheirRun(); }
  const TheirRun& run() const { return run_; }

 private:
  void owe(const VoiceVerdict& verdict);

  PauseVoices pauses_;
  bool owed_ = false;
  std::optional<std::string> owedVoice_;
  std::optional<NotTheirs> owedWhy_;
  TheirRun run_;
};

}  // namespace brimlow
