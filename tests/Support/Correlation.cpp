/*
 * Scores two signals by the sum of their products over the root of their multiplied energies, at
 * one shift or the best of several.
 */
#include "Support/Correlation.h"

#include <algorithm>
#include <cmath>

namespace brimlow::fixtures {

double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t shift) {
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i + shift < b.size() && i < a.size(); ++i) {
    ab += double(a[i]) * b[i + shift];
    aa += double(a[i]) * a[i];
    bb += double(b[i + shift]) * b[i + shift];
  }
  return ab / std::sqrt(aa * bb);
}

double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b, size_t firstShift,
                       size_t lastShift) {
  // Starts at the lowest possible score; a silent or empty overlap gives NaN, which std::max drops
  // because it compares false.
  double best = -1;
  for (size_t shift = firstShift; shift <= lastShift; ++shift)
    best = std::max(best, correlation(a, b, shift));
  return best;
}

}  // namespace brimlow::fixtures
