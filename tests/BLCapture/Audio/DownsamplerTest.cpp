/*
 * Checks that Downsampler turns 48 kHz samples into a third as many at the same level, however the
 * stream is cut up.
 */
#include "BLCapture/Audio/Downsampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

namespace brimlow {
namespace {

// first sets the phase, so blocks made one after another join into an unbroken 300 Hz wave.
std::vector<float> tone(size_t first, size_t count) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] =
        static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 300 * (first + i) / 48000));
  }
  return samples;
}

TEST(Downsampler, EmptyInputGivesNothing) {
  Downsampler downsampler;
  EXPECT_TRUE(downsampler.downsample({}).empty());
}

TEST(Downsampler, SteadyStreamGives320Per960) {
  Downsampler downsampler;
  size_t total = 0;
  for (int call = 0; call < 50; ++call) {
    const size_t count = downsampler.downsample(tone(call * 960, 960)).size();
    if (call >= 5) {
      EXPECT_EQ(count, 320u) << call;
    }
    total += count;
  }
  // The first five calls may give fewer, but over the whole run at most 50 of 16000 samples may be
  // held back.
  EXPECT_GE(total, 50u * 320 - 50);
}

TEST(Downsampler, ChunkedDownsamplingMatchesOneShotAndKeepsTheTone) {
  const std::vector<float> input = tone(0, 48000);
  const std::vector<float> oneShot = Downsampler().downsample(input);

  Downsampler chunked;
  std::vector<float> joined;
  // The sizes run 1, 8, 57, 400, 798 and so on, up to 2003 at most, so the cuts fall at uneven
  // places.
  for (size_t done = 0, size = 1; done < input.size(); done += size, size = size * 7 % 2003 + 1) {
    size = std::min(size, input.size() - done);
    auto part = chunked.downsample(std::span(input).subspan(done, size));
    joined.insert(joined.end(), part.begin(), part.end());
  }
  const size_t common = std::min(oneShot.size(), joined.size());
  ASSERT_GT(common, 15800u);
  float peak = 0;
  for (size_t i = 0; i < common; ++i) {
    ASSERT_NEAR(joined[i], oneShot[i], 1e-5) << i;
    // Leaves out about the first 10 ms of output, before the level has settled.
    if (i > 160) peak = std::max(peak, std::abs(joined[i]));
  }
  EXPECT_NEAR(peak, 0.5f, 0.01f);
}

}  // namespace
}  // namespace brimlow
