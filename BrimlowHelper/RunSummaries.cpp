/*
 * Formats a run's counters as single log lines, each function testing for nothing to report before
 * it builds any text.
 */
#include "BrimlowHelper/RunSummaries.h"

namespace brimlow {

using std::to_string;

std::optional<std::string> pauseVoicesSummary(const PauseVoices& tally) {
  // Either count is enough: 0 pauses with words and 2 without still give a line.
  if (tally.withWords + tally.noWordsYet < 1) return std::nullopt;
  // When this is empty, the "not theirs" clause is left out below.
  const std::string reasons = tally.summary();
  return "voice at pauses: the microphone paused with words " + to_string(tally.withWords) +
         " times: " + to_string(tally.theirs) + " went up as theirs, " + to_string(tally.unsure) +
         " had no verdict, " + to_string(tally.yours) + " were the user's" +
         (reasons.empty() ? "" : "; not theirs: " + reasons) + "; with no words yet " +
         to_string(tally.noWordsYet) + " times";
}

std::optional<std::string> transcriberFinalsSummary(const std::vector<WordlessFinals>& readings) {
  // Readings that are all zero still give a line, which sets them apart from a run with no
  // readings.
  if (readings.empty()) return std::nullopt;
  WordlessFinals sum;
  for (const auto& reading : readings) {
    sum.count += reading.count;
    sum.filled += reading.filled;
    sum.held += reading.held;
    sum.cut += reading.cut;
  }
  return "transcriber: " + to_string(sum.count) + " finals had no word in them, " +
         to_string(sum.filled) + " went out with the words so far; " + to_string(sum.held) +
         " results held an utterance end between their words; " + to_string(sum.cut) + " were cut";
}

std::optional<std::string> foldedVoicesSummary(const std::vector<VoiceLabel>& relabels) {
  if (relabels.empty()) return std::nullopt;
  std::string line = "voices folded at the end:";
  for (const auto& relabel : relabels) {
    // Voices 3 and 4 both joined to 1 read " 3→1 4→1"; a label without `into` shows 0 as its
    // target.
    line += " " + to_string(relabel.voice) + "\u2192" + to_string(relabel.into.value_or(0));
  }
  return line;
}

}  // namespace brimlow
