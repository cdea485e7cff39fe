// The shape of a stream of PCM samples: rate, channels, sample type and layout.
//
// A small value type so that converters, files and device backends agree on what a buffer
// holds without sharing any library's own structs.
//
//   AudioFormat mic{44100, 2, SampleFormat::float32, /*interleaved=*/true};
//   if (!mic.isMonoFloat(48000)) { /* needs conversion */ }
#pragma once

#include <cstdint>

namespace brimlow {

// Values match the common-format numbering that callers compare against (float32 is 1).
enum class SampleFormat : int { float32 = 1, int16 = 3 };

struct AudioFormat {
  double sampleRate = 48000;
  uint32_t channelCount = 1;
  SampleFormat sampleFormat = SampleFormat::float32;
  bool interleaved = false;

  // 32-bit float, non-interleaved.
  static AudioFormat standard(double sampleRate, uint32_t channelCount) {
    return AudioFormat{sampleRate, channelCount, SampleFormat::float32, false};
  }

  bool isFloat() const { return sampleFormat == SampleFormat::float32; }
  bool isMonoFloat(double rate) const {
    return sampleRate == rate && channelCount == 1 && isFloat();
  }
  bool isValid() const { return sampleRate > 0 && channelCount > 0; }

  friend bool operator==(const AudioFormat&, const AudioFormat&) = default;
};

}  // namespace brimlow
