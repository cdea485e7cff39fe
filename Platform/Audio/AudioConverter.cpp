/*
 * Both convert overloads meet in the one taking a span: a buffer is first checked against the
 * input format and mixed to mono, then goes through the stream's single rate converter. That
 * converter carries state between calls, so blocks must arrive in stream order and drain comes
 * last.
 */
#include "Platform/Audio/AudioConverter.h"

#include "Platform/Audio/SampleConversion.h"

namespace brimlow {

std::unique_ptr<AudioConverter> AudioConverter::make(const AudioFormat& input, double outputRate) {
  // The negated comparison also refuses a NaN rate, which outputRate <= 0 would let through.
  if (!input.isValid() || !(outputRate > 0)) return nullptr;
  std::unique_ptr<RateConverter> rate;
  if (input.sampleRate != outputRate) {
    rate = RateConverter::make(input.sampleRate, outputRate);
    if (!rate) return nullptr;
  }
  return std::unique_ptr<AudioConverter>(new AudioConverter(input, outputRate, std::move(rate)));
}

AudioConverter::AudioConverter(const AudioFormat& input, double outputRate,
                               std::unique_ptr<RateConverter> rate)
    : input_(input), outputRate_(outputRate), rate_(std::move(rate)) {}

std::vector<float> AudioConverter::convert(const PCMBuffer& buffer) {
  if (buffer.format() != input_) {
    lastError_ = "The buffer's format differs from the converter's input format.";
    return {};
  }
  return convert(monoFloat(buffer));
}

std::vector<float> AudioConverter::convert(std::span<const float> mono) {
  if (!rate_) return std::vector<float>(mono.begin(), mono.end());
  std::vector<float> output;
  // A failed process leaves output at its earlier length, here empty.
  if (!rate_->process(mono, output)) lastError_ = rate_->lastError();
  return output;
}

std::vector<float> AudioConverter::drain() {
  std::vector<float> output;
  if (rate_ && !rate_->drain(output)) lastError_ = rate_->lastError();
  return output;
}

}  // namespace brimlow
