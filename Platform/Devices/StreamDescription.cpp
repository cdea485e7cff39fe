/*
 * Builds descriptions of float32 PCM streams and turns descriptions back into an AudioFormat or a
 * line of text. The non-interleaved flag carries the layout both ways, so a linearFloat() result
 * with a positive rate and channels survives the trip through audioFormat().
 */
#include "Platform/Devices/StreamDescription.h"

namespace brimlow {

StreamDescription StreamDescription::linearFloat(double sampleRate, uint32_t channels,
                                                 bool interleaved) {
  StreamDescription description;
  description.sampleRate = sampleRate;
  description.formatID = kLinearPCM;
  description.formatFlags =
      kFlagIsFloat | kFlagIsPacked | (interleaved ? 0 : kFlagIsNonInterleaved);
  // Non-interleaved sizes cover one channel's buffer: a stereo frame is 4 bytes there and 4 × 2 =
  // 8 interleaved.
  uint32_t bytesPerFrame = interleaved ? 4 * channels : 4;
  description.bytesPerPacket = bytesPerFrame;
  description.framesPerPacket = 1;
  description.bytesPerFrame = bytesPerFrame;
  description.channelsPerFrame = channels;
  description.bitsPerChannel = 32;
  return description;
}

std::optional<AudioFormat> StreamDescription::audioFormat() const {
  if (formatID != kLinearPCM || sampleRate <= 0 || channelsPerFrame == 0) return std::nullopt;
  bool isFloat = (formatFlags & kFlagIsFloat) != 0;
  SampleFormat sample;
  // Flag and width must agree: 64-bit float and 16-bit without the signed flag are both refused.
  if (isFloat && bitsPerChannel == 32) {
    sample = SampleFormat::float32;
  } else if (!isFloat && (formatFlags & kFlagIsSignedInteger) && bitsPerChannel == 16) {
    sample = SampleFormat::int16;
  } else {
    return std::nullopt;
  }
  return AudioFormat{sampleRate, channelsPerFrame, sample, !isNonInterleaved()};
}

std::string StreamDescription::describe() const {
  return std::to_string(int64_t(sampleRate)) + " Hz × " + std::to_string(channelsPerFrame) +
         " ch " + (isNonInterleaved() ? "non-interleaved" : "interleaved");
}

}  // namespace brimlow
