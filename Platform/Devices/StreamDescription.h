// A device stream's layout in the field terms the tap rules speak (format id, flags, bytes,
// channels), and the step from it to an AudioFormat the converters understand.
//
//   StreamDescription tap = StreamDescription::linearFloat(48000, 1, /*interleaved=*/true);
//   std::optional<AudioFormat> format = tap.audioFormat();   // absent when not usable
//   std::string text = tap.describe();                       // "48000 Hz × 1 ch interleaved"
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "Platform/Audio/AudioFormat.h"

namespace brimlow {

struct StreamDescription {
  static constexpr uint32_t kLinearPCM = 0x6c70636d;  // 'lpcm'
  static constexpr uint32_t kFlagIsFloat = 0x1;
  static constexpr uint32_t kFlagIsSignedInteger = 0x4;
  static constexpr uint32_t kFlagIsPacked = 0x8;
  static constexpr uint32_t kFlagIsNonInterleaved = 0x20;

  double sampleRate = 0;
  uint32_t formatID = 0;
  uint32_t formatFlags = 0;
  uint32_t bytesPerPacket = 0;
  uint32_t framesPerPacket = 0;
  uint32_t bytesPerFrame = 0;
  uint32_t channelsPerFrame = 0;
  uint32_t bitsPerChannel = 0;

  static StreamDescription linearFloat(double sampleRate, uint32_t channels, bool interleaved);

  bool isNonInterleaved() const { return (formatFlags & kFlagIsNonInterleaved) != 0; }
  // Float32 or packed signed 16-bit linear PCM with a rate and channels; absent otherwise.
  std::optional<AudioFormat> audioFormat() const;
  // Rate truncated, "Hz × ", channels, "ch ", then "non-interleaved" or "interleaved".
  std::string describe() const;

  friend bool operator==(const StreamDescription&, const StreamDescription&) = default;
};

}  // namespace brimlow
