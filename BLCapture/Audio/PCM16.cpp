/*
 * Serialises samples as 16-bit PCM, low byte first whatever the machine's byte order. Both data()
 * overloads go through append(), the float one after conversion to integer.
 */
#include "BLCapture/Audio/PCM16.h"

#include "Platform/Audio/SampleConversion.h"

namespace brimlow::PCM16 {

namespace {

void append(std::vector<uint8_t>& bytes, int16_t value) {
  // Unsigned, so the shift brings in no sign bits: -2 becomes 0xfffe and is stored as fe, ff.
  const auto bits = static_cast<uint16_t>(value);
  bytes.push_back(static_cast<uint8_t>(bits & 0xff));
  bytes.push_back(static_cast<uint8_t>(bits >> 8));
}

}  // namespace

int16_t int16(float sample) {
  return int16FromFloat(sample);
}

std::vector<uint8_t> data(std::span<const float> samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (float sample : samples) append(bytes, int16FromFloat(sample));
  return bytes;
}

std::vector<uint8_t> data(std::span<const int16_t> samples) {
  std::vector<uint8_t> bytes;
  bytes.reserve(samples.size() * 2);
  for (int16_t sample : samples) append(bytes, sample);
  return bytes;
}

}  // namespace brimlow::PCM16
