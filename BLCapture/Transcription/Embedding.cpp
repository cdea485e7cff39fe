/*
 * Vector arithmetic without shared state: normalize and hasDirection both rest on length, so the
 * scaling and the check for a usable direction work from the same double-precision norm.
 */
#include "BLCapture/Transcription/Embedding.h"

#include <algorithm>
#include <cmath>

namespace brimlow::Embeddings {

Embedding normalize(std::span<const float> values) {
  // A zero vector stays zero rather than dividing by zero.
  const double norm = length(values) > 0 ? length(values) : 1;
  Embedding unit(values.size());
  // Divides in double and narrows last. With one infinite value and no NaN the norm is infinite,
  // so that entry becomes NaN and the finite ones 0.
  for (size_t i = 0; i < values.size(); ++i) unit[i] = static_cast<float>(values[i] / norm);
  return unit;
}

double length(std::span<const float> values) {
  double sum = 0;
  for (float value : values) sum += double(value) * double(value);
  return std::sqrt(sum);
}

bool hasDirection(std::span<const float> values) {
  const double norm = length(values);
  return std::isfinite(norm) && norm > 0;
}

float dot(std::span<const float> a, std::span<const float> b) {
  if (a.empty() || a.size() != b.size()) return 0;
  float sum = 0;
  for (size_t i = 0; i < a.size(); ++i) sum += a[i] * b[i];
  return sum;
}

bool allFinite(std::span<const float> values) {
  return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

}  // namespace brimlow::Embeddings
