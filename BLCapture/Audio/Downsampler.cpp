/*
 * Passes samples through one converter kept for the object's life; if it could not be made,
 * downsample() gives empty lists.
 */
#include "BLCapture/Audio/Downsampler.h"

#include "BLCapture/Core/CaptureFormat.h"

namespace brimlow {

Downsampler::Downsampler()
    : converter_(AudioConverter::make(captureFormat(), downsampledFormat().sampleRate)) {}

std::vector<float> Downsampler::downsample(std::span<const float> samples) {
  if (samples.empty() || !converter_) return {};
  return converter_->convert(samples);
}

}  // namespace brimlow
