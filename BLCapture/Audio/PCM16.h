// Float samples to 16-bit little-endian PCM bytes, for consumers that take integer audio.
//
//   std::vector<uint8_t> bytes = PCM16::data(samples);   // two bytes per sample, low first
//   int16_t s = PCM16::int16(-1.0f);                     // -32768
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace brimlow::PCM16 {

// sample × 32768 rounded half away from zero, clamped; not-a-number gives 32767.
int16_t int16(float sample);

std::vector<uint8_t> data(std::span<const float> samples);
std::vector<uint8_t> data(std::span<const int16_t> samples);

}  // namespace brimlow::PCM16
