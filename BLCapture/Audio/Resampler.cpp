#include "BLCapture/Audio/Resampler.h"

#include "BLCapture/Audio/CaptureFormat.h"

namespace brimlow {

Resampler::Resampler(const AudioFormat& input) : input_(input) {
  // Layout does not matter to a mono pass-through, so only rate, channels and type decide.
  if (!input.isMonoFloat(captureFormat().sampleRate)) {
    converter_ = AudioConverter::make(input, captureFormat().sampleRate);
  }
}

std::vector<float> Resampler::convert(const PCMBuffer& buffer) {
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

}  // namespace brimlow
