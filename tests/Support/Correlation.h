// How alike two signals are once one is delayed, for tests that check decoded audio against
// what went in, where the codec's delay is only known to within a few samples.
//
//   double score = fixtures::bestCorrelation(input, decoded, 300, 320);
//   EXPECT_GT(score, 0.9);
#pragma once

#include <cstddef>
#include <vector>

namespace brimlow::fixtures {

// Normalised correlation of a[i] with b[i + shift] over the samples both have.
double correlation(const std::vector<float>& a, const std::vector<float>& b, size_t shift);

// The highest correlation over shifts firstShift..lastShift, both included.
double bestCorrelation(const std::vector<float>& a, const std::vector<float>& b, size_t firstShift,
                       size_t lastShift);

}  // namespace brimlow::fixtures
