#include "Platform/Audio/SampleConversion.h"

#include <cmath>

namespace brimlow {

int16_t int16FromFloat(float sample) {
  if (std::isnan(sample)) return 32767;
  const float v = sample * 32768.0f;
  // Adding just under a half in single precision rounds exact halves away from zero (the sum
  // lands on the next integer) without pushing anything below a half across.
  const float rounded = std::trunc(v + std::copysign(0.49999997f, v));
  if (rounded >= 32767.0f) return 32767;
  if (rounded <= -32768.0f) return -32768;
  return static_cast<int16_t>(rounded);
}

std::vector<float> monoFloat(const PCMBuffer& buffer) {
  const uint32_t frames = buffer.frameLength();
  const uint32_t channels = buffer.format().channelCount;
  std::vector<float> mono(frames, 0.0f);
  if (channels == 0) return mono;
  if (channels == 1 && buffer.format().isFloat()) {
    auto samples = buffer.floatSamples();
    std::copy(samples.begin(), samples.begin() + frames, mono.begin());
    return mono;
  }
  for (uint32_t frame = 0; frame < frames; ++frame) {
    float sum = 0.0f;
    for (uint32_t channel = 0; channel < channels; ++channel) sum += buffer.sample(frame, channel);
    mono[frame] = sum / static_cast<float>(channels);
  }
  return mono;
}

}  // namespace brimlow
