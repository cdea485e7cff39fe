// A buffer of PCM frames in one AudioFormat, with a capacity and a filled length.
//
// Float and 16-bit formats keep their samples in separate storage; the layout (planar or
// interleaved) follows the format. Device backends and file readers fill it, converters read it.
//
//   PCMBuffer buffer(AudioFormat{44100, 2, SampleFormat::float32, true}, 441);
//   std::copy(block.begin(), block.end(), buffer.floatSamples().begin());
//   buffer.setFrameLength(441);
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Audio/AudioFormat.h"

namespace brimlow {

class PCMBuffer {
 public:
  PCMBuffer(AudioFormat format, uint32_t frameCapacity);

  // A mono 32-bit float buffer holding a copy of `samples`.
  static PCMBuffer monoFloat(double sampleRate, std::span<const float> samples);

  const AudioFormat& format() const { return format_; }
  uint32_t frameCapacity() const { return frameCapacity_; }
  uint32_t frameLength() const { return frameLength_; }
  // Clamped to the capacity.
  void setFrameLength(uint32_t frames);

  // Whole storage (capacity × channels), empty when the format is not float.
  std::span<float> floatSamples() { return floats_; }
  std::span<const float> floatSamples() const { return floats_; }
  // Whole storage (capacity × channels), empty when the format is not 16-bit.
  std::span<int16_t> int16Samples() { return ints_; }
  std::span<const int16_t> int16Samples() const { return ints_; }

  // Sample of one channel at one frame, as float (16-bit values scaled by 1/32768).
  float sample(uint32_t frame, uint32_t channel) const;

 private:
  size_t index(uint32_t frame, uint32_t channel) const;

  AudioFormat format_;
  uint32_t frameCapacity_;
  uint32_t frameLength_ = 0;
  std::vector<float> floats_;
  std::vector<int16_t> ints_;
};

}  // namespace brimlow
