// Brings one source's buffers into captureFormat(): any rate, channel count (averaged to mono)
// and sample type in, 48 kHz mono float out. Buffers already in that shape pass through.
// One resampler per stream, used from one thread at a time; never fails, a buffer that cannot
// be converted (also every buffer of a format no converter can take) gives an empty list and
// leaves its reason in lastError().
//
//   Resampler resampler(AudioFormat{44100, 2, SampleFormat::float32, true});
//   std::vector<float> samples = resampler.convert(buffer);   // ~480 per 441 frames
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/PCMBuffer.h"

namespace brimlow {

class Resampler {
 public:
  explicit Resampler(const AudioFormat& input);

  const AudioFormat& input() const { return input_; }
  // False for a pass-through resampler and for one whose conversion was refused.
  bool hasConverter() const { return converter_ != nullptr; }

  std::vector<float> convert(const PCMBuffer& buffer);
  // Once the stream has ended (a file read to its end): the last few milliseconds a converter
  // still holds, so that the output is as long as the input. Nothing may be converted after.
  std::vector<float> drain();

  // The last conversion error; absent until one happens, never cleared.
  const std::optional<std::string>& lastError() const { return lastError_; }

 private:
  std::unique_ptr<AudioConverter> converter_;
  AudioFormat input_;
  bool needsConversion_;
  std::optional<std::string> lastError_;
};

}  // namespace brimlow
