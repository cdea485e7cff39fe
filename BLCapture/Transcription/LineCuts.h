// Where a final result is cut into lines: before the first word that starts no earlier than a
// margin before a recorded utterance end, and which recorded ends one result spans (words on
// both sides: held ends). Positions are analyzer samples; word lists are in result order.
//
//   auto cuts = LineCuts::cutPoints(starts, ends, 4800);   // {(word index, end)}, by index
//   auto held = LineCuts::heldEnds(starts, wordEnds, ends);
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace brimlow::LineCuts {

// (j, E) for each end E whose first word starting at or after E - margin is j > 0, unless an
// earlier end already took j; sorted by j.
std::vector<std::pair<size_t, int64_t>> cutPoints(const std::vector<int64_t>& starts,
                                                  const std::vector<int64_t>& ends, int64_t margin);

// For each end E with words on both sides: (start of the word before - E, its end - E,
// start of the word after - E).
std::vector<std::array<int64_t, 3>> heldEnds(const std::vector<int64_t>& starts,
                                             const std::vector<int64_t>& wordEnds,
                                             const std::vector<int64_t>& ends);

}  // namespace brimlow::LineCuts
