// The log lines a capture run writes when it stops: what the microphone's pauses decided, how
// the on-device transcribers' finals went, and which voices were folded together at the end.
// Each gives nothing when it has nothing to say.
//
//   if (auto line = pauseVoicesSummary(tally)) out.log(*line);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BLCapture/Core/VoiceLabel.h"
#include "BLCapture/Transcription/PauseVoices.h"

namespace brimlow {

// What one on-device transcriber counted over its life.
struct WordlessFinals {
  int64_t count = 0;   // finals with no word in them
  int64_t filled = 0;  // of those, sent with the words so far
  int64_t held = 0;    // results that held an utterance end between their words
  int64_t cut = 0;     // results cut there

  bool operator==(const WordlessFinals&) const = default;
};

// Nothing when no pause had words or awaited them.
std::optional<std::string> pauseVoicesSummary(const PauseVoices& tally);
// The readings summed; nothing only when there were none.
std::optional<std::string> transcriberFinalsSummary(const std::vector<WordlessFinals>& readings);
// `relabels`: voices and the voice each joined; nothing when there are none.
std::optional<std::string> foldedVoicesSummary(const std::vector<VoiceLabel>& relabels);

}  // namespace brimlow
