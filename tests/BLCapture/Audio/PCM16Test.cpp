/*
 * Pins down how float samples become 16-bit integers and how those are laid out as bytes. One test
 * runs a table of edge cases through the scalar conversion, the other checks byte order for float
 * and integer input.
 */
#include "BLCapture/Audio/PCM16.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brimlow {
namespace {

TEST(PCM16, RoundsHalvesAwayFromZeroAndClamps) {
  // The scale is 32768, so 1.0 lands one past the largest int16_t and is clamped, while -1.0 fits
  // exactly. NaN of either sign is expected at the positive limit.
  const struct {
    float sample;
    int16_t expected;
  } cases[] = {
      {1.0f, 32767},
      {-1.0f, -32768},
      {2.0f, 32767},
      {-2.0f, -32768},
      {0.0f, 0},
      {0.5f / 32768, 1},
      {-0.5f / 32768, -1},
      {1.5f / 32768, 2},
      {-2.5f / 32768, -3},
      {0.49f / 32768, 0},
      {-0.49f / 32768, 0},
      {0.5f, 16384},
      {32766.5f / 32768, 32767},
      {std::numeric_limits<float>::quiet_NaN(), 32767},
      {-std::numeric_limits<float>::quiet_NaN(), 32767},
      {std::numeric_limits<float>::infinity(), 32767},
      {-std::numeric_limits<float>::infinity(), -32768},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PCM16::int16(c.sample), c.expected) << "sample " << c.sample;
  }
}

TEST(PCM16, DataIsLittleEndianInOrder) {
  const std::vector<float> floats{1.0f, -1.0f, 0.5f / 32768};
  // 32767 is 0x7fff, so its low byte 0xff comes first.
  EXPECT_EQ(PCM16::data(floats), (std::vector<uint8_t>{0xff, 0x7f, 0x00, 0x80, 0x01, 0x00}));
  const std::vector<int16_t> ints{0x1234, -2};
  EXPECT_EQ(PCM16::data(ints), (std::vector<uint8_t>{0x34, 0x12, 0xfe, 0xff}));
  EXPECT_TRUE(PCM16::data(std::span<const float>{}).empty());
}

}  // namespace
}  // namespace brimlow
