/*
 * For each recorded end, finds the first word at or after a position and skips the end when no
 * word lies before or after that point. cutPoints searches from a margin earlier and gives a word
 * one cut at most; heldEnds searches from the end itself and keeps repeats.
 */
#include "BLCapture/Transcription/LineCuts.h"

#include <algorithm>
#include <map>

namespace brimlow::LineCuts {
namespace {

// Index of the first word starting at or after `position`; starts.size() when none.
size_t firstFrom(const std::vector<int64_t>& starts, int64_t position) {
  auto found = std::find_if(starts.begin(), starts.end(), [&](int64_t s) { return s >= position; });
  return static_cast<size_t>(found - starts.begin());
}

}  // namespace

std::vector<std::pair<size_t, int64_t>> cutPoints(const std::vector<int64_t>& starts,
                                                  const std::vector<int64_t>& ends,
                                                  int64_t margin) {
  std::map<size_t, int64_t> taken;
  for (int64_t end : ends) {
    // With starts {0, 20000}, end 21000 and margin 4800 the search begins at 16200, so the cut
    // falls before word 1 although it started 1000 samples before the end.
    const size_t j = firstFrom(starts, end - margin);
    if (j == starts.size() || j == 0) continue;
    // emplace leaves an existing entry alone, so the first end in list order keeps the word.
    taken.emplace(j, end);
  }
  return {taken.begin(), taken.end()};
}

std::vector<std::array<int64_t, 3>> heldEnds(const std::vector<int64_t>& starts,
                                             const std::vector<int64_t>& wordEnds,
                                             const std::vector<int64_t>& ends) {
  std::vector<std::array<int64_t, 3>> held;
  for (int64_t end : ends) {
    const size_t j = firstFrom(starts, end);
    if (j == starts.size() || j == 0) continue;
    held.push_back({starts[j - 1] - end, wordEnds[j - 1] - end, starts[j] - end});
  }
  return held;
}

}  // namespace brimlow::LineCuts
