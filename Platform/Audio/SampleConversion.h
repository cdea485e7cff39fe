// Sample-level conversions shared by converters, file writers and the wire: float to 16-bit
// with our own rounding and clamping (libraries wrap out-of-range values), and down-mixing
// any buffer to mono float by averaging its channels.
//
//   int16_t s = int16FromFloat(0.5f);              // 16384
//   std::vector<float> mono = monoFloat(buffer);   // channel average, frameLength samples
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "Platform/Audio/PCMBuffer.h"

namespace brimlow {

// Rounds sample × 32768 to the nearest integer, halves away from zero, clamped to the 16-bit
// range; not-a-number gives 32767.
int16_t int16FromFloat(float sample);

// The first frameLength frames averaged over all channels, as floats.
std::vector<float> monoFloat(const PCMBuffer& buffer);

}  // namespace brimlow
