#include "BLCapture/Audio/Resampler.h"

#include <cstdio>

#include "BLCapture/Core/CaptureFormat.h"

namespace brimlow {

// Layout does not matter to a mono pass-through, so only rate, channels and type decide.
Resampler::Resampler(const AudioFormat& input)
    : input_(input), needsConversion_(!input.isMonoFloat(captureFormat().sampleRate)) {
  if (needsConversion_) converter_ = AudioConverter::make(input, captureFormat().sampleRate);
}

std::vector<float> Resampler::convert(const PCMBuffer& buffer) {
  if (!converter_ && needsConversion_) {
    // Passing such audio through would play it at the wrong speed or in the wrong shape.
    char text[120];
    std::snprintf(text, sizeof text, "No converter from %g Hz, %u channels to the capture format.",
                  input_.sampleRate, input_.channelCount);
    lastError_ = text;
    return {};
  }
  if (!converter_) {
    if (!buffer.format().isFloat() || buffer.frameLength() == 0) return {};
    std::vector<float> channel0(buffer.frameLength());
    for (uint32_t frame = 0; frame < buffer.frameLength(); ++frame) {
      channel0[frame] = buffer.sample(frame, 0);
    }
    return channel0;
  }
  std::vector<float> output = converter_->convert(buffer);
  if (converter_->lastError()) lastError_ = converter_->lastError();
  return output;
}

std::vector<float> Resampler::drain() {
  if (!converter_) return {};
  std::vector<float> output = converter_->drain();
  if (converter_->lastError()) lastError_ = converter_->lastError();
  return output;
}

}  // namespace brimlow
