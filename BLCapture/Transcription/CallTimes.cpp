/*
 * Both searches are binary and rely on `start` never decreasing; among entries with equal starts,
 * lookup() returns the last.
 */
#include "BLCapture/Transcription/CallTimes.h"

#include <algorithm>

namespace brimlow {

CallTimes::Entry CallTimes::lookup(int64_t position) const {
  if (frames.empty()) return {};
  auto after = std::upper_bound(frames.begin(), frames.end(), position,
                                [](int64_t p, const Entry& e) { return p < e.start; });
  return after == frames.begin() ? frames.front() : *(after - 1);
}

void CallTimes::forget(int64_t position) {
  auto first = std::lower_bound(frames.begin(), frames.end(), position,
                                [](const Entry& e, int64_t p) { return e.start < p; });
  // With no entry at or after `position`, everything stays, so trimming never empties the record.
  if (first == frames.end() || first == frames.begin()) return;
  frames.erase(frames.begin(), first);
}

}  // namespace brimlow
