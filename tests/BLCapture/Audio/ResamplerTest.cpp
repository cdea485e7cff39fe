/*
 * Feeds PCM buffers of known tones or exact values through a resampler and checks the 48 kHz mono
 * floats that come out. Input already in the capture format passes through without a converter;
 * other formats go through one that holds a little audio back between calls. Buffers must
 * therefore reach one resampler in stream order, and the drain comes last. A failure gives an
 * empty result and leaves a text in the last error.
 */
#include "BLCapture/Audio/Resampler.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>

#include "BLCapture/Core/CaptureFormat.h"

namespace brimlow {
namespace {

const AudioFormat kStereo441{44100, 2, SampleFormat::float32, true};

// The frame index counts from the start of the stream, not of the buffer, so consecutive buffers
// continue one sine without a phase jump. The peak is 0.5, which the level checks build on.
float tone(size_t frame, double rate, double hz = 440) {
  return static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * hz * frame / rate));
}

// `frames` interleaved stereo frames starting at `first`; right = left × rightGain.
PCMBuffer stereoTone(size_t first, uint32_t frames, float rightGain = 1.0f) {
  PCMBuffer buffer(kStereo441, frames);
  auto samples = buffer.floatSamples();
  for (uint32_t i = 0; i < frames; ++i) {
    samples[2 * i] = tone(first + i, 44100);
    samples[2 * i + 1] = rightGain * tone(first + i, 44100);
  }
  buffer.setFrameLength(frames);
  return buffer;
}

float peak(std::span<const float> samples) {
  float p = 0;
  for (float s : samples) p = std::max(p, std::abs(s));
  return p;
}

TEST(Resampler, CaptureFormatPassesThroughSampleForSample) {
  Resampler resampler(captureFormat());
  EXPECT_FALSE(resampler.hasConverter());
  const std::vector<float> samples{0.1f, -0.2f, 0.3f, 0.4f};
  PCMBuffer buffer(captureFormat(), 8);
  std::copy(samples.begin(), samples.end(), buffer.floatSamples().begin());
  buffer.setFrameLength(4);
  EXPECT_EQ(resampler.convert(buffer), samples);

  // A length of 0 with old samples still in the buffer must give nothing: the frame length
  // decides, not the capacity of 8.
  buffer.setFrameLength(0);
  EXPECT_TRUE(resampler.convert(buffer).empty());
  // Interleaving is not looked at for a mono stream.
  EXPECT_FALSE(Resampler(AudioFormat{48000, 1, SampleFormat::float32, true}).hasConverter());
}

TEST(Resampler, StereoAt44100GivesA480SampleStreamPer441Frames) {
  Resampler resampler(kStereo441);
  ASSERT_TRUE(resampler.hasConverter());
  size_t total = 0;
  std::vector<size_t> counts;
  // Each call carries 10 ms: 441 frames at 44100 Hz become 480 samples at 48000 Hz.
  for (int call = 0; call < 50; ++call) {
    const size_t count = resampler.convert(stereoTone(call * 441, 441)).size();
    counts.push_back(count);
    total += count;
  }
  // The first five calls may come out short while the converter fills; from then on each must give
  // exactly 480.
  for (size_t call = 5; call < counts.size(); ++call) EXPECT_EQ(counts[call], 480u) << call;
  // A millisecond or two of latency, never more.
  EXPECT_GE(total, 50u * 480 - 150);
  EXPECT_FALSE(resampler.lastError());
}

TEST(Resampler, DrainingAtTheEndGivesTheWholeLength) {
  // Three seconds in 4800-frame buffers, as a file is read: the converter holds a few
  // milliseconds back until it is told the stream ended.
  for (double rate : {8000.0, 16000.0, 22050.0, 44100.0, 48000.0}) {
    SCOPED_TRACE(rate);
    const AudioFormat format{rate, 1, SampleFormat::float32, true};
    Resampler resampler(format);
    const auto frames = static_cast<uint32_t>(3 * rate);
    size_t out = 0;
    // The last buffer may be shorter: at 22050 Hz, 66150 frames make 13 full buffers and one of
    // 3750.
    for (uint32_t first = 0; first < frames; first += 4800) {
      PCMBuffer buffer(format, 4800);
      const uint32_t length = std::min<uint32_t>(4800, frames - first);
      for (uint32_t i = 0; i < length; ++i) buffer.floatSamples()[i] = tone(first + i, rate);
      buffer.setFrameLength(length);
      out += resampler.convert(buffer).size();
    }
    const std::vector<float> tail = resampler.drain();
    // Exact, not approximate: what the calls gave plus the tail must be 144000 samples at each
    // rate. At 48000 Hz nothing is converted, so the tail has to be empty.
    EXPECT_EQ(out + tail.size(), 3u * 48000);
    EXPECT_LT(tail.size(), 480u);
    EXPECT_LE(peak(tail), 0.55f);  // the tone's end, not noise
    EXPECT_FALSE(resampler.lastError());
  }
}

TEST(Resampler, MixesChannelsToMonoByAveraging) {
  // The average of both channels sets the peak: (0.5 + 0.5) / 2 = 0.5, (0.5 + 0) / 2 = 0.25, and
  // opposite channels cancel to 0.
  const struct {
    float rightGain;
    float expectedPeak;
  } cases[] = {{1.0f, 0.5f}, {0.0f, 0.25f}, {-1.0f, 0.0f}};
  for (const auto& c : cases) {
    Resampler resampler(kStereo441);
    std::vector<float> out;
    for (int call = 0; call < 20; ++call) {
      auto part = resampler.convert(stereoTone(call * 441, 441, c.rightGain));
      out.insert(out.end(), part.begin(), part.end());
    }
    // The first 10 ms are left out, so the converter's start does not count towards the peak.
    EXPECT_NEAR(peak(std::span(out).subspan(480)), c.expectedPeak, 0.01) << c.rightGain;
  }
}

TEST(Resampler, ChunkedConversionMatchesOneShot) {
  const uint32_t frames = 44100;
  std::vector<float> oneShot = Resampler(kStereo441).convert(stereoTone(0, frames));

  Resampler chunked(kStereo441);
  std::vector<float> joined;
  // Uneven sizes, down to a single frame, put buffer borders at odd places in the stream. The list
  // repeats until 44100 frames are used, and the last piece is cut to fit: 221 frames instead of
  // 333.
  const uint32_t sizes[] = {441, 1, 100, 1024, 7, 4410, 333};
  for (uint32_t done = 0, i = 0; done < frames; ++i) {
    const uint32_t size = std::min(sizes[i % std::size(sizes)], frames - done);
    auto part = chunked.convert(stereoTone(done, size));
    joined.insert(joined.end(), part.begin(), part.end());
    done += size;
  }
  // Neither resampler is drained, so the two lengths may differ by what each still holds back.
  // Only the shared part is compared, and the lower bound keeps that comparison from passing on
  // next to nothing.
  const size_t common = std::min(oneShot.size(), joined.size());
  ASSERT_GT(common, 47500u);
  for (size_t i = 0; i < common; ++i) ASSERT_NEAR(joined[i], oneShot[i], 1e-5) << i;
}

TEST(Resampler, SixteenBitInputIsScaledToFloat) {
  const AudioFormat format{48000, 1, SampleFormat::int16, true};
  Resampler resampler(format);
  ASSERT_TRUE(resampler.hasConverter());
  PCMBuffer buffer(format, 3);
  auto ints = buffer.int16Samples();
  // The divisor is 32768: 16384 gives 0.5 and -32768 gives exactly -1. The rate stays at 48000 Hz
  // and the values are exact in binary, so equality needs no tolerance.
  ints[0] = 16384;
  ints[1] = -32768;
  ints[2] = 1;
  buffer.setFrameLength(3);
  EXPECT_EQ(resampler.convert(buffer), (std::vector<float>{0.5f, -1.0f, 1.0f / 32768}));
}

TEST(Resampler, AFailedBufferLeavesItsErrorAndLaterBuffersStillConvert) {
  Resampler resampler(kStereo441);
  // A mono 48 kHz buffer handed to a resampler made for 44.1 kHz stereo.
  PCMBuffer wrong(captureFormat(), 441);
  wrong.setFrameLength(441);
  EXPECT_TRUE(resampler.convert(wrong).empty());
  ASSERT_TRUE(resampler.lastError());
  const std::string text = *resampler.lastError();

  size_t total = 0;
  for (int call = 0; call < 4; ++call)
    total += resampler.convert(stereoTone(call * 441, 441)).size();
  // Four calls would give 1920 samples without latency, so the failed buffer has not stopped the
  // converter.
  EXPECT_GT(total, 1800u);
  // A later success does not clear the error; it keeps the text of the failure.
  EXPECT_EQ(resampler.lastError(), text);
}

TEST(Resampler, AFormatNoConverterTakesGivesNothingRatherThanWrongSpeedAudio) {
  const AudioFormat tooSlow{20, 2, SampleFormat::float32, true};
  // Construction succeeds even though no converter can be made; the failure shows only as empty
  // output and the error text.
  Resampler resampler(tooSlow);
  EXPECT_FALSE(resampler.hasConverter());
  PCMBuffer buffer(tooSlow, 4);
  buffer.setFrameLength(4);
  EXPECT_TRUE(resampler.convert(buffer).empty());
  EXPECT_EQ(resampler.lastError(), "No converter from 20 Hz, 2 channels to the capture format.");
}

}  // namespace
}  // namespace brimlow
