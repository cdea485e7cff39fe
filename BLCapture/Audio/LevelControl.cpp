/*
 * Scales frames by a gain that follows a running estimate of speech loudness. apply uses the gain
 * left by the previous observe, and observe moves it for the next frame. Both change gainDB_: the
 * limiter lowers it at once, while observe moves it in small steps.
 */
#include "BLCapture/Audio/LevelControl.h"

#include <algorithm>
#include <cmath>

namespace brimlow {
namespace {

constexpr float kRiseWeight = 0.05f;
constexpr float kEarlyFallWeight = 0.05f;
constexpr float kSettledFallWeight = 0.005f;
constexpr int64_t kSettledAfterFrames = 100;
constexpr float kMaxStepDB = 1;

float linear(float dB) {
  return std::pow(10.0f, dB / 20);
}

}  // namespace

float LevelControl::apply(std::span<float> frame) {
  const float a = linear(appliedDB_);
  const float b = linear(gainDB_);
  const size_t n = frame.size();
  if (n == 0) {
    appliedDB_ = gainDB_;
    return gainDB_;
  }
  // The ramp runs from the gain used last towards the wanted one, so gain steps never click.
  const float slope = (b - a) / static_cast<float>(n);
  float peak = 0;
  for (size_t i = 0; i < n; ++i) {
    frame[i] *= slope * static_cast<float>(i) + a;
    peak = std::max(peak, std::fabs(frame[i]));
  }
  // A peak of 1.8 gives s = 0.5: the whole frame is halved and the gain drops about 6 dB, so the
  // next ramp starts from the reduced level.
  if (peak > kPeakCeiling) {
    const float s = kPeakCeiling / peak;
    for (float& sample : frame) sample *= s;
    gainDB_ += 20 * std::log10(s);
  }
  appliedDB_ = gainDB_;
  return gainDB_;
}

void LevelControl::observe(bool isSpeech, float level) {
  // The negated test also turns away NaN, which would otherwise stay in the running estimate.
  if (!isSpeech || !(level > 0)) return;
  const float d = 20 * std::log10(level);
  speechFrames_ += 1;
  if (!speechDB_) {
    speechDB_ = d;
  } else {
    float k = kRiseWeight;
    if (!(d > *speechDB_))
      k = speechFrames_ < kSettledAfterFrames ? kEarlyFallWeight : kSettledFallWeight;
    speechDB_ = (d - *speechDB_) * k + *speechDB_;
  }
  float wanted = kTargetDB - *speechDB_;
  if (!(wanted >= kMinGainDB)) wanted = kMinGainDB;
  wanted = std::min(wanted, kMaxGainDB);
  // With speech at −50 dB the wanted gain is 30; from 20 this frame reaches 21.
  gainDB_ += std::clamp(wanted - gainDB_, -kMaxStepDB, kMaxStepDB);
}

}  // namespace brimlow
