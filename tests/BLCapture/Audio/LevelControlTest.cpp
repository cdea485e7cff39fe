/*
 * LevelControl estimates the speech level from frames marked as speech and steers a gain towards a
 * −20 dBFS target, and apply() scales the samples by it. observe() and apply() are tested apart
 * and together: the first moves the wanted gain by at most 1 dB a frame, the second ramps to it
 * and keeps peaks at 0.9.
 */
#include "BLCapture/Audio/LevelControl.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace brimlow {
namespace {

float levelAt(float dB) {
  // An amplitude, hence 20 and not 10: −20 dB is 0.1.
  return std::pow(10.0f, dB / 20);
}

TEST(LevelControlTest, SteersTowardsTheTargetWithinLimitsAndSteps) {
  struct Case {
    float startGain;
    float speechDB;
    float gainAfterOne;
  };
  // The wanted gain is −20 minus the speech level, held between −6 and 30 dB.
  const Case cases[] = {
      {20, -40, 20},  // wanted 20: already there
      {20, -20, 19},  // wanted 0: one 1 dB step down
      {29, -60, 30},  // wanted 40, held at 30
      {-5, -10, -6},  // wanted -10, held at -6
  };
  for (const Case& c : cases) {
    LevelControl level(c.startGain);
    level.observe(true, levelAt(c.speechDB));
    // The first speech frame sets the estimate outright, with no averaging.
    EXPECT_NEAR(*level.speechDB(), c.speechDB, 1e-4) << c.speechDB;
    EXPECT_NEAR(level.gainDB(), c.gainAfterOne, 1e-4) << c.speechDB;
  }
}

TEST(LevelControlTest, FallsOneDecibelPerSpeechFrameWhileTheLevelHolds) {
  LevelControl level(20);
  for (float expected : {19.0f, 18.0f, 17.0f, 16.0f}) {
    level.observe(true, 0.1f);
    EXPECT_NEAR(level.gainDB(), expected, 1e-4);
  }
}

TEST(LevelControlTest, FallsSettleFromTheHundredthSpeechFrameRisesNever) {
  LevelControl level(20);
  level.observe(true, levelAt(-20));
  // Solves after = before + w · (d − before) for w, the share of the gap that one frame closes.
  auto stepWeight = [&](float d) {
    const float before = *level.speechDB();
    level.observe(true, levelAt(d));
    return (*level.speechDB() - before) / (d - before);
  };
  // With the first frame this makes 98, so the next call is the 99th.
  for (int frame = 2; frame < 99; ++frame) level.observe(true, levelAt(-40));
  EXPECT_NEAR(stepWeight(-40), 0.05f, 1e-3) << "99th speech frame";
  EXPECT_NEAR(stepWeight(-40), 0.005f, 1e-4) << "100th speech frame";
  EXPECT_NEAR(stepWeight(0), 0.05f, 1e-3) << "a rise";
  EXPECT_EQ(level.speechFrames(), 101);
}

TEST(LevelControlTest, IgnoresQuietFramesAndSilentSpeech) {
  LevelControl level(20);
  level.observe(false, 0.5f);
  // A level of zero has no finite decibel value, so it must not reach the estimate.
  level.observe(true, 0.0f);
  EXPECT_FALSE(level.speechDB().has_value());
  EXPECT_EQ(level.speechFrames(), 0);
  EXPECT_EQ(level.gainDB(), 20);
}

TEST(LevelControlTest, LimitsThePeakAndLowersTheGainAtOnce) {
  LevelControl level(20);
  std::vector<float> frame(960, 0.1f);
  frame[500] = 0.5f;
  // 20 dB would lift the 0.5 peak to 5. The limit allows 0.9 / 0.5 = 1.8 times, about 5.1 dB, and
  // the first sample already gets it because a ramp would come too late for a peak.
  const float gain = level.apply(frame);
  EXPECT_NEAR(frame[500], 0.9f, 1e-5);
  EXPECT_NEAR(frame[0], 0.18f, 1e-5);
  EXPECT_NEAR(gain, 20 + 20 * std::log10(0.18f), 1e-3);
  EXPECT_NEAR(level.appliedDB(), gain, 1e-6);
  EXPECT_NEAR(gain, 5.105f, 1e-3);
}

TEST(LevelControlTest, RampsLinearlyFromTheOldGainToTheNew) {
  LevelControl level(10);
  std::vector<float> warmUp(960, 0.001f);
  // This frame makes 10 dB the applied gain, which is where the next ramp begins.
  level.apply(warmUp);
  level.observe(true, 0.01f);  // wants 20 dB: one step up to 11 dB
  ASSERT_NEAR(level.gainDB(), 11, 1e-5);

  std::vector<float> frame(960, 0.001f);
  level.apply(frame);
  const float a = 0.001f * levelAt(10), b = 0.001f * levelAt(11);
  EXPECT_NEAR(frame.front(), a, 1e-7);
  // Sample i gets i / 960 of the change, so the last one falls just short and the next frame
  // begins at the full new gain.
  EXPECT_NEAR(frame.back(), a + (b - a) * 959 / 960, 1e-7);
  EXPECT_NEAR(frame[480], (a + b) / 2, 1e-7);
  EXPECT_NEAR(level.appliedDB(), 11, 1e-5);
}

TEST(LevelControlTest, QuietFramesAreScaledButLeaveTheGain) {
  LevelControl level(6);
  std::vector<float> frame(960, 0.01f);
  level.apply(frame);
  level.observe(false, 0.01f);
  EXPECT_NEAR(frame[7], 0.01f * levelAt(6), 1e-7);
  EXPECT_EQ(level.gainDB(), 6);
}

}  // namespace
}  // namespace brimlow
