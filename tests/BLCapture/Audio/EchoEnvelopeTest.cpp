/*
 * EchoEnvelope is given five seconds of paired render and microphone powers, then asked how well
 * one follows the other. Each case supplies the two signals as functions of the chunk index, which
 * lets an echo be written as the same talk read eight chunks earlier. The answer may be absent,
 * when the playback gives nothing to compare.
 */
#include "BLCapture/Audio/EchoEnvelope.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <optional>
#include <random>

namespace brimlow {
namespace {

double powerOf(double decibels) {
  return std::pow(10.0, decibels / 10);
}

// Levels (dB) of 10 ms chunks of talk: syllables of random loudness and length with short dips.
std::vector<double> talk(size_t chunks, unsigned seed) {
  std::mt19937 generator(seed);
  std::uniform_real_distribution<double> loudness(-40, -15);
  std::uniform_int_distribution<size_t> length(12, 30);
  std::vector<double> levels;
  while (levels.size() < chunks) {
    const double syllable = loudness(generator);
    // The end is fixed before the dip goes in, so a length of 12 gives 3 chunks of dip and 9 of
    // syllable.
    const size_t end = levels.size() + length(generator);
    levels.insert(levels.end(), 3, -55.0);
    while (levels.size() < end) levels.push_back(syllable);
  }
  // The last syllable may run past the count asked for.
  levels.resize(chunks);
  return levels;
}

TEST(EchoEnvelope, FindsTheMicrophoneFollowingTheComputerAtADelay) {
  const std::vector<double> far = talk(500, 1);
  // Another seed gives talk unrelated to the far end's.
  const std::vector<double> near = talk(500, 2);
  const struct {
    const char* name;
    std::function<double(size_t)> render;      // dB at chunk i
    std::function<double(size_t)> microphone;  // power at chunk i
    std::optional<bool> follows;               // absent: no verdict
  } cases[] = {
      {"an echo 80 ms late and 30 dB down over a floor", [&](size_t i) { return far[i]; },
       [&](size_t i) { return powerOf(i >= 8 ? far[i - 8] - 30 : -90) + powerOf(-80); }, true},
      {"the user talking, no echo", [&](size_t i) { return far[i]; },
       [&](size_t i) { return powerOf(near[i]) + powerOf(-80); }, false},
      {"a microphone that stays silent", [&](size_t i) { return far[i]; },
       [](size_t) { return 0.0; }, false},
      {"a steady noise playing", [](size_t) { return -60.0; },
       [&](size_t i) { return powerOf(near[i]); }, std::nullopt},
      {"nothing playing", [](size_t) { return -200.0; }, [&](size_t i) { return powerOf(near[i]); },
       std::nullopt},
  };
  for (const auto& c : cases) {
    EchoEnvelope envelope;
    for (size_t i = 0; i < 500; ++i) envelope.add(powerOf(c.render(i)), c.microphone(i));
    const std::optional<double> following = envelope.following();
    // This must stop the test on a mismatch, because the value is dereferenced below whenever a
    // verdict is expected.
    ASSERT_EQ(following.has_value(), c.follows.has_value()) << c.name;
    if (c.follows) {
      // A silent microphone still gets a verdict, a low one, whereas steady playback gets none at
      // all.
      EXPECT_EQ(*following > 0.8, *c.follows) << c.name << ": " << *following;
    }
  }
}

}  // namespace
}  // namespace brimlow
