/*
 * Allocates storage for the full capacity up front, in the one vector that suits the sample type;
 * the filled length starts at 0 and is set separately.
 */
#include "Platform/Audio/PCMBuffer.h"

#include <algorithm>

namespace brimlow {

PCMBuffer::PCMBuffer(AudioFormat format, uint32_t frameCapacity)
    : format_(format), frameCapacity_(frameCapacity) {
  // Widened first, so the product is not cut to 32 bits.
  const size_t count = size_t{frameCapacity} * format.channelCount;
  if (format.isFloat()) {
    floats_.assign(count, 0.0f);
  } else {
    ints_.assign(count, 0);
  }
}

PCMBuffer PCMBuffer::monoFloat(double sampleRate, std::span<const float> samples) {
  PCMBuffer buffer(AudioFormat::standard(sampleRate, 1), static_cast<uint32_t>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer.floats_.begin());
  buffer.frameLength_ = buffer.frameCapacity_;
  return buffer;
}

void PCMBuffer::setFrameLength(uint32_t frames) {
  frameLength_ = std::min(frames, frameCapacity_);
}

// With 2 channels and capacity 441, frame 2 of channel 1 is at 5 interleaved and 443 planar.
// Planar channels are spaced by capacity, so changing the filled length moves no sample.
size_t PCMBuffer::index(uint32_t frame, uint32_t channel) const {
  if (format_.interleaved) return size_t{frame} * format_.channelCount + channel;
  return size_t{channel} * frameCapacity_ + frame;
}

float PCMBuffer::sample(uint32_t frame, uint32_t channel) const {
  if (format_.isFloat()) return floats_[index(frame, channel)];
  return static_cast<float>(ints_[index(frame, channel)]) / 32768.0f;
}

}  // namespace brimlow
