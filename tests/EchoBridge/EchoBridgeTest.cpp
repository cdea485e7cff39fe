#include "EchoBridge/EchoBridge.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <vector>

namespace brimlow {
namespace {

std::vector<float> noise(size_t count, unsigned seed = 1) {
  std::vector<float> samples(count);
  for (auto& s : samples) {
    seed = seed * 1103515245 + 12345;
    s = static_cast<float>((seed >> 16) & 0x7fff) / 32768.0f - 0.5f;
  }
  return samples;
}

struct Apm {
  explicit Apm(int32_t rate = 48000, bool noiseSuppression = true)
      : handle(apm_create(rate, noiseSuppression)) {}
  ~Apm() { apm_destroy(handle); }
  ApmHandle* handle;
};

TEST(EchoBridge, MakesAProcessorOnlyForRatesWithWholeTenMillisecondChunks) {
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
    std::vector<float> output(input.size(), 9.0f);
    EXPECT_EQ(apm_process_capture(apm.handle, input.data(), output.data(), c.count), 0);
    EXPECT_TRUE(std::equal(input.begin() + c.processed, input.end(), output.begin() + c.processed))
        << c.count;
    if (c.processed > 0) {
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
  for (size_t i = 1; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], static_cast<float>(i - 1)) << i;
}

TEST(EchoBridge, RenderLeavesShortTailsAlone) {
  Apm apm;
  std::vector<float> reference = noise(700, 7);
  const std::vector<float> original = reference;
  EXPECT_EQ(apm_process_render(apm.handle, reference.data(), 700), 0);
  EXPECT_TRUE(std::equal(original.begin() + 480, original.end(), reference.begin() + 480));
  EXPECT_EQ(apm_process_render(apm.handle, reference.data(), 100), 0);
}

}  // namespace
}  // namespace brimlow
