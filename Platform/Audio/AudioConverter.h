// Converts buffers of one AudioFormat into mono float samples at another rate: channels are
// averaged, 16-bit samples scaled to float, then the rate is converted by a RateConverter
// kept for the stream (skipped when the rates match).
//
//   auto converter = AudioConverter::make(deviceFormat, 48000);   // nullptr when refused
//   std::vector<float> out = converter->convert(buffer);          // empty on failure
//   if (out.empty() && converter->lastError()) log(*converter->lastError());
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/PCMBuffer.h"
#include "Platform/Audio/RateConverter.h"

namespace brimlow {

class AudioConverter {
 public:
  // nullptr when the input format is invalid or the rate pair is refused.
  static std::unique_ptr<AudioConverter> make(const AudioFormat& input, double outputRate);

  const AudioFormat& input() const { return input_; }
  double outputRate() const { return outputRate_; }

  // One buffer in the input format; the samples the stream yields for it (possibly none).
  // A buffer in another format is refused with an error.
  std::vector<float> convert(const PCMBuffer& buffer);
  // Mono float samples at the input rate.
  std::vector<float> convert(std::span<const float> mono);
  // At the stream's end: the samples the rate converter still holds. Nothing may follow.
  std::vector<float> drain();

  // The last failure's text; never cleared once set.
  const std::optional<std::string>& lastError() const { return lastError_; }

 private:
  AudioConverter(const AudioFormat& input, double outputRate, std::unique_ptr<RateConverter> rate);

  AudioFormat input_;
  double outputRate_;
  std::unique_ptr<RateConverter> rate_;  // absent when the rates match
  std::optional<std::string> lastError_;
};

}  // namespace brimlow
