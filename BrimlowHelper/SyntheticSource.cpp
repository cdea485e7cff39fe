/*
 * Makes a test signal in which each sample depends only on the pitch and its index. No phase is
 * carried from block to block, so makeBlock needs just the index of its first sample.
 */
#include "BrimlowHelper/SyntheticSource.h"

#include <cmath>
#include <numbers>

namespace brimlow {
namespace {

constexpr int64_t kRate = 48000;
constexpr int64_t kCycle = 3 * kRate;  // two seconds of tone, one of hum
constexpr int64_t kToneSamples = 2 * kRate;
constexpr int64_t kVibratoPeriod = kRate / 5;  // 5 Hz
// 960 samples. Both 96000 and 144000 are multiples of it, so the hum begins and ends its second at
// phase zero.
constexpr int64_t kHumPeriod = kRate / 50;     // 50 Hz
constexpr double kVibratoDepth = 0.02;
constexpr double kToneAmplitude = 0.15;
constexpr double kHumAmplitude = 0.0005;
constexpr double kTwoPi = 2 * std::numbers::pi;

}  // namespace

SyntheticSource::SyntheticSource(float pitch, std::shared_ptr<SessionClock> clock,
                                 rt::Executor* ticksOn)
    : PacedSource("helper.synth", std::move(clock), ticksOn), pitch_(pitch) {}

// Stops here, while makeBlock still reaches this class; in the base's destructor the override
// would be gone.
SyntheticSource::~SyntheticSource() {
  stop();
}

float SyntheticSource::sample(float pitch, int64_t n) {
  if (n % kCycle >= kToneSamples) {
    double humTurns = static_cast<double>(n % kHumPeriod) / kHumPeriod;
    return static_cast<float>(std::sin(kTwoPi * humTurns) * kHumAmplitude);
  }
  // Whole turns are dropped before the sine: at 180 Hz, sample 400 gives 72000, which leaves
  // 24000, half a turn.
  double steadyTurns =
      std::fmod(static_cast<double>(pitch) * static_cast<double>(n), kRate) / kRate;
  double vibratoTurns = static_cast<double>(n % kVibratoPeriod) / kVibratoPeriod;
  double wobbleTurns = pitch * kVibratoDepth * (1 - std::cos(kTwoPi * vibratoTurns)) / (kTwoPi * 5);
  return static_cast<float>(std::sin(kTwoPi * (steadyTurns + wobbleTurns)) * kToneAmplitude);
}

void SyntheticSource::makeBlock(int64_t firstSample, std::span<float> block) {
  for (size_t k = 0; k < block.size(); ++k)
    block[k] = sample(pitch_, firstSample + static_cast<int64_t>(k));
}

}  // namespace brimlow
