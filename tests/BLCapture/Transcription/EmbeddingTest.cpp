/*
 * Pins down the arithmetic on voice embeddings, mainly at the edges where plain float maths would
 * overflow, vanish or divide by zero. A last test checks the fake embedding that other tests use
 * in place of a model, by feeding it generated tones.
 */
#include "BLCapture/Transcription/Embedding.h"

#include <cmath>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "Support/FakeEmbedding.h"

namespace brimlow {
namespace {

TEST(Embedding, NormalizeAndDot) {
  EXPECT_TRUE(Embeddings::normalize({}).empty());
  // The length of (3, 4) is 5, which gives 0.6 and 0.8.
  Embedding unit = Embeddings::normalize(std::vector<float>{3, 4});
  EXPECT_FLOAT_EQ(unit[0], 0.6f);
  EXPECT_FLOAT_EQ(unit[1], 0.8f);
  // A zero vector stays zero instead of dividing by zero.
  EXPECT_EQ(Embeddings::normalize(std::vector<float>{0, 0}), (Embedding{0, 0}));

  EXPECT_FLOAT_EQ(Embeddings::dot(unit, unit), 1.0f);
  EXPECT_EQ(Embeddings::dot(std::vector<float>{}, std::vector<float>{}), 0.0f);
  // Vectors of different lengths give 0, although the shared elements alone would give 1.
  EXPECT_EQ(Embeddings::dot(std::vector<float>{1, 0}, std::vector<float>{1, 0, 0}), 0.0f);

  EXPECT_TRUE(Embeddings::allFinite(unit));
  EXPECT_FALSE(Embeddings::allFinite(std::vector<float>{1, std::nanf("")}));
  EXPECT_FALSE(
      Embeddings::allFinite(std::vector<float>{std::numeric_limits<float>::infinity(), 0}));
}

TEST(Embedding, LengthsBeyondTheRangeOfFloatSquares) {
  // Squared in floats, the first two would overflow to infinity or vanish to zero and leave a
  // zero vector; only vectors with no direction at all normalise to nothing.
  const float inf = std::numeric_limits<float>::infinity();
  const struct {
    const char* name;
    std::vector<float> values;
    bool direction;
    // Left empty where normalize is not checked, as for a NaN or an infinity; all zeros must come
    // back as they were.
    Embedding unit;
  } cases[] = {
      {"scaled by 3e38", {0.6f * 3e38f, -0.8f * 3e38f}, true, {0.6f, -0.8f}},
      {"scaled by 1e-24", {0.6f * 1e-24f, -0.8f * 1e-24f}, true, {0.6f, -0.8f}},
      {"the smallest float", {std::numeric_limits<float>::denorm_min(), 0}, true, {1, 0}},
      {"all zeros", {0, 0}, false, {0, 0}},
      {"empty", {}, false, {}},
      {"a NaN", {1, std::nanf("")}, false, {}},
      {"infinite", {inf, 0}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Embeddings::hasDirection(c.values), c.direction);
    if (!c.direction) {
      if (!c.unit.empty()) {
        EXPECT_EQ(Embeddings::normalize(c.values), c.unit);
      }
      continue;
    }
    const Embedding unit = Embeddings::normalize(c.values);
    ASSERT_EQ(unit.size(), c.unit.size());
    for (size_t i = 0; i < unit.size(); ++i) EXPECT_FLOAT_EQ(unit[i], c.unit[i]);
  }
}

TEST(Embedding, FakeAnswersWithTheDominantTone) {
  fixtures::FakeEmbedding fake;
  fake.add(200, {1, 0});
  fake.add(700, {0, 1});
  EmbedOperation embed = fake.operation();

  EXPECT_EQ(embed(fixtures::tone(200, 1)), (Embedding{1, 0}));
  EXPECT_EQ(embed(fixtures::tone(700, 0.5)), (Embedding{0, 1}));
  // Mixed: the louder tone wins.
  std::vector<float> mix = fixtures::tone(200, 1, 0.02f);
  std::vector<float> loud = fixtures::tone(700, 1, 0.1f);
  for (size_t i = 0; i < mix.size(); ++i) mix[i] += loud[i];
  EXPECT_EQ(embed(mix), (Embedding{0, 1}));
  EXPECT_EQ(embed({}), std::nullopt);
  EXPECT_EQ(embed(fixtures::roomTone(1)), std::nullopt);

  // A call from another thread must be counted too. With the five calls above, two of which had no
  // answer, that makes six.
  std::thread other([&] { embed(fixtures::tone(200, 0.1)); });
  other.join();
  EXPECT_EQ(fake.calls(), 6u);
  // The first call was one second of tone at 16 kHz.
  EXPECT_EQ(fake.sampleCounts().front(), 16000u);
}

}  // namespace
}  // namespace brimlow
