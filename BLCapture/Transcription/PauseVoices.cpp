/*
 * Adds up and prints pause tallies: count files a given-up pause under both a voice total and a
 * reason, operator+ merges two tallies, and summary reads only the reasons.
 */
#include "BLCapture/Transcription/PauseVoices.h"

#include <algorithm>
#include <vector>

namespace brimlow {

PauseVoices PauseVoices::operator+(const PauseVoices& other) const {
  PauseVoices sum = *this;
  sum.withWords += other.withWords;
  sum.theirs += other.theirs;
  sum.unsure += other.unsure;
  sum.yours += other.yours;
  sum.noWordsYet += other.noWordsYet;
  // A reason missing from the left side starts at 0 here, so it carries over.
  for (const auto& [reason, n] : other.notTheirs) sum.notTheirs[reason] += n;
  return sum;
}

void PauseVoices::count(const std::optional<std::string>& voice, std::optional<NotTheirs> why) {
  NotTheirs reason;
  if (voice == "you") {
    yours += 1;
    reason = NotTheirs::you;
  } else {
    // Every voice but the user's lands here, "them" included.
    unsure += 1;
    reason = why.value_or(NotTheirs::notJudgedYet);
  }
  notTheirs[reason] += 1;
}

std::string PauseVoices::summary() const {
  std::vector<std::pair<NotTheirs, int64_t>> counted;
  // Walking the table instead of the map sets the order the stable sort keeps among equals: counts
  // 2, 5, 2 come out as 5, first 2, second 2.
  for (NotTheirs reason : kAllNotTheirs) {
    auto found = notTheirs.find(reason);
    if (found != notTheirs.end() && found->second > 0) counted.emplace_back(reason, found->second);
  }
  std::stable_sort(counted.begin(), counted.end(),
                   [](const auto& a, const auto& b) { return a.second > b.second; });
  std::string out;
  for (const auto& [reason, n] : counted) {
    if (!out.empty()) out += ", ";
    out += text(reason);
    out += ' ';
    out += std::to_string(n);
  }
  return out;
}

}  // namespace brimlow
