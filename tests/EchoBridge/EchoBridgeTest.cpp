/*
 * Exercises the echo bridge's C functions on repeatable noise, from making a handle to destroying
 * it. At 48 kHz the audio is worked on in whole chunks of 480 samples, so the tests pick lengths
 * that fit exactly, leave a tail or fall short of one chunk. Played audio goes in through render
 * before the capture it belongs to, and the linear output is read after the capture that produced
 * it.
 */
#include "EchoBridge/EchoBridge.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <vector>

namespace brimlow {
namespace {

// A linear congruential generator, so one seed gives the same samples on each run. The unsigned
// arithmetic may wrap; 15 bits of the result are scaled to run from -0.5 to just under 0.5.
std::vector<float> noise(size_t count, unsigned seed = 1) {
  std::vector<float> samples(count);
  for (auto& s : samples) {
    seed = seed * 1103515245 + 12345;
    s = static_cast<float>((seed >> 16) & 0x7fff) / 32768.0f - 0.5f;
  }
  return samples;
}

// Holds a handle for one scope. A refused rate leaves it null, and the destructor passes that null
// on to apm_destroy.
struct Apm {
  explicit Apm(int32_t rate = 48000, bool noiseSuppression = true)
      : handle(apm_create(rate, noiseSuppression)) {}
  ~Apm() { apm_destroy(handle); }
  ApmHandle* handle;
};

TEST(EchoBridge, MakesAProcessorOnlyForRatesWithWholeTenMillisecondChunks) {
  // In 10 ms, 22050 Hz gives 220.5 samples, and 50 and 99 Hz give less than one. 7900 and 1000000
  // Hz divide evenly, into 79 and 10000, but are refused as well.
  const struct {
    int32_t rate;
    bool made;
  } cases[] = {{48000, true},  {16000, true},   {44100, true},   {8000, true},
               {0, false},     {-48000, false}, {50, false},     {99, false},
               {22050, false}, {7900, false},   {1000000, false}};
  for (const auto& c : cases) {
    Apm apm(c.rate);
    EXPECT_EQ(apm.handle != nullptr, c.made) << c.rate;
  }
  Apm withoutNoiseSuppression(48000, false);
  EXPECT_NE(withoutNoiseSuppression.handle, nullptr);
  apm_destroy(nullptr);
}

TEST(EchoBridge, HasNoStatisticsBeforeProcessing) {
  Apm apm;
  ASSERT_NE(apm.handle, nullptr);
  // NaN and -1 stand for no reading yet.
  EXPECT_TRUE(std::isnan(apm_erle(apm.handle)));
  EXPECT_EQ(apm_delay(apm.handle), -1);
}

TEST(EchoBridge, CaptureProcessesWholeChunksAndCopiesTheRest) {
  const struct {
    int32_t count;
    int32_t processed;
  } cases[] = {{960, 960}, {700, 480}, {400, 0}};
  for (const auto& c : cases) {
    Apm apm;
    apm_set_delay(apm.handle, 10);
    const std::vector<float> input = noise(static_cast<size_t>(c.count));
    // The noise never reaches 9, so a sample left unwritten cannot pass for a copied one.
    std::vector<float> output(input.size(), 9.0f);
    EXPECT_EQ(apm_process_capture(apm.handle, input.data(), output.data(), c.count), 0);
    EXPECT_TRUE(std::equal(input.begin() + c.processed, input.end(), output.begin() + c.processed))
        << c.count;
    if (c.processed > 0) {
      // The processed part must differ from the input, which shows that it was not merely copied.
      EXPECT_FALSE(std::equal(input.begin(), input.begin() + c.processed, output.begin()))
          << c.count;
    }
  }
}

TEST(EchoBridge, OverlappingCaptureBuffersAreCopiedSafely) {
  Apm apm;
  std::vector<float> buffer(401);
  std::iota(buffer.begin(), buffer.end(), 0.0f);
  // Shorter than a chunk: the call is a plain copy, one sample along in the same memory.
  EXPECT_EQ(apm_process_capture(apm.handle, buffer.data(), buffer.data() + 1, 400), 0);
  // A plain front-to-back copy would overwrite samples before reading them and spread the first
  // value through the buffer.
  for (size_t i = 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], static_cast<float>(i - 1)) << i;
}

TEST(EchoBridge, RenderLeavesShortTailsAlone) {
  Apm apm;
  std::vector<float> reference = noise(700, 7);
  const std::vector<float> original = reference;
  EXPECT_EQ(apm_process_render(apm.handle, reference.data(), 700), 0);
  // Of the 700 samples one chunk of 480 may change; the last 220 must not.
  EXPECT_TRUE(std::equal(original.begin() + 480, original.end(), reference.begin() + 480));
  EXPECT_EQ(apm_process_render(apm.handle, reference.data(), 100), 0);
}

TEST(EchoBridge, GivesAec3sLinearOutputAtSixteenKilohertzPerWholeChunk) {
  const struct {
    int32_t count;
    int32_t linear;
  } cases[] = {{960, 320}, {700, 160}, {400, 0}};
  // Each chunk of 480 samples at 48 kHz gives 160 at 16 kHz, so 960 samples give 320, and 700 give
  // 160 with the tail left out.
  for (const auto& c : cases) {
    Apm apm;
    std::vector<float> linear(1000, 9.0f);
    EXPECT_EQ(apm_linear_output(apm.handle, linear.data(), 1000), 0) << "before any capture";
    const std::vector<float> input = noise(static_cast<size_t>(c.count), 3);
    std::vector<float> output(input.size());
    apm_process_capture(apm.handle, input.data(), output.data(), c.count);
    EXPECT_EQ(apm_linear_output(apm.handle, linear.data(), 1000), c.linear) << c.count;
    // The answer is limited by the room offered, and the earlier read has not used the samples up.
    EXPECT_EQ(apm_linear_output(apm.handle, linear.data(), 100), std::min(100, c.linear));
  }
}

TEST(EchoBridge, WithNothingPlayedTheLinearOutputIsTheMicrophone) {
  Apm apm;
  const std::vector<float> input = noise(48000, 5);
  std::vector<float> output(input.size());
  double in = 0, linear = 0;
  std::vector<float> chunk(320);
  std::vector<float> silence(960, 0.0f);
  for (size_t at = 0; at < input.size(); at += 960) {
    apm_process_render(apm.handle, silence.data(), 960);
    apm_process_capture(apm.handle, input.data() + at, output.data() + at, 960);
    ASSERT_EQ(apm_linear_output(apm.handle, chunk.data(), 320), 320);
    // Each pass adds a mean square, so both sums cover the same 50 blocks and their ratio compares
    // power per sample despite the different rates.
    for (float s : chunk) linear += double{s} * s / 320;
    for (size_t i = 0; i < 960; ++i) in += double{input[at + i]} * input[at + i] / 960;
  }
  // White noise: the 16 kHz band holds a third of the power.
  EXPECT_NEAR(10 * std::log10(in / linear), 10 * std::log10(3.0), 1.0);
}

TEST(EchoBridge, TheNoiseSuppressorCancelsNoEchoAndHasNoLinearOutput) {
  ApmHandle* suppressor = apm_create_noise_suppressor(48000);
  ASSERT_NE(suppressor, nullptr);
  std::vector<float> reference = noise(960, 2);
  // Render still succeeds on this handle, though it has no echo canceller to feed.
  EXPECT_EQ(apm_process_render(suppressor, reference.data(), 960), 0);
  const std::vector<float> input = noise(960, 4);
  std::vector<float> output(input.size());
  EXPECT_EQ(apm_process_capture(suppressor, input.data(), output.data(), 960), 0);
  std::vector<float> linear(320);
  EXPECT_EQ(apm_linear_output(suppressor, linear.data(), 320), 0);
  EXPECT_TRUE(std::isnan(apm_erle(suppressor)));
  EXPECT_EQ(apm_delay(suppressor), -1);
  apm_destroy(suppressor);
  EXPECT_EQ(apm_create_noise_suppressor(22050), nullptr);
}

}  // namespace
}  // namespace brimlow
