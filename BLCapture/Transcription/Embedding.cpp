#include "BLCapture/Transcription/Embedding.h"

#include <algorithm>
#include <cmath>

namespace brimlow::Embeddings {

Embedding normalize(std::span<const float> values) {
  float sum = 0;
  for (float value : values) sum += value * value;
  const float norm = std::max(std::sqrt(sum), 1e-9f);
  Embedding unit(values.size());
  for (size_t i = 0; i < values.size(); ++i) unit[i] = values[i] / norm;
  return unit;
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
