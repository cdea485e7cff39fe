#include "BLCapture/Audio/EchoEnvelope.h"

#include <algorithm>
#include <cmath>

namespace brimlow {

namespace {

// Levels below this are all the same silence.
constexpr double kFloorDB = -100;
// A level whose variance over the window stays below this (dB²) is steady.
constexpr double kSteadyVarianceDB2 = 1;

double levelDB(double power) {
  return std::max(kFloorDB, 10 * std::log10(std::max(power, 1e-20)));
}

}  // namespace

void EchoEnvelope::add(double renderPower, double microphonePower) {
  renderDB_.push_back(levelDB(renderPower));
  microphoneDB_.push_back(levelDB(microphonePower));
  if (renderDB_.size() > kWindowChunks + kLongestLagChunks) {
    renderDB_.pop_front();
    microphoneDB_.pop_front();
  }
}

std::optional<double> EchoEnvelope::following() const {
  std::optional<double> best;
  for (size_t lag = 0; lag <= kLongestLagChunks; ++lag) {
    const std::optional<double> r = correlationAt(lag);
    if (r && (!best || *r > *best)) best = r;
  }
  return best;
}

// Pearson correlation of the microphone's level at t with the computer's at t − lag, over the
// window's chunks t whose computer chunk played.
std::optional<double> EchoEnvelope::correlationAt(size_t lag) const {
  if (renderDB_.size() <= lag) return std::nullopt;
  double n = 0, sx = 0, sy = 0, sxx = 0, syy = 0, sxy = 0;
  for (size_t t = lag; t < renderDB_.size(); ++t) {
    const double x = renderDB_[t - lag];
    if (x < kPlayingDB) continue;
    const double y = microphoneDB_[t];
    n += 1;
    sx += x;
    sy += y;
    sxx += x * x;
    syy += y * y;
    sxy += x * y;
  }
  if (n < static_cast<double>(kLeastPlayingChunks)) return std::nullopt;
  const double vx = sxx - sx * sx / n;
  const double vy = syy - sy * sy / n;
  // A steady sound (noise) has no envelope to follow; a microphone that stays as it was while
  // the computer's level moves follows nothing.
  if (vx <= n * kSteadyVarianceDB2) return std::nullopt;
  if (vy <= n * kSteadyVarianceDB2) return 0.0;
  return (sxy - sx * sy / n) / std::sqrt(vx * vy);
}

}  // namespace brimlow
