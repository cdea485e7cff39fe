// Tallies of what happened at the pauses of one labelling channel pipeline: how many went
// up as the other side's words, and why the others were given up.
//
//   PauseVoices tally;
//   tally.count("you", NotTheirs::noVoiceNear);  // yours += 1, under "the user's"
//   log(tally.summary());                         // "the user's 1"
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "BLCapture/Core/NotTheirs.h"

namespace brimlow {

struct PauseVoices {
  int64_t withWords = 0;
  int64_t theirs = 0;
  int64_t unsure = 0;
  int64_t yours = 0;
  std::map<NotTheirs, int64_t> notTheirs;
  int64_t noWordsYet = 0;

  bool operator==(const PauseVoices&) const = default;
  PauseVoices operator+(const PauseVoices& other) const;

  // Tallies one given-up pause.
  void count(const std::optional<std::string>& voice, std::optional<NotTheirs> why);
  // "reason count" pairs, highest count first, table order among equals.
  std::string summary() const;
};

}  // namespace brimlow
