/*
 * Turns each chunk into one of three verdicts about echo. An update refreshes the envelope's
 * verdict first, then the smoothed powers if the computer is loud, and decides last, so every
 * decision already includes the current chunk. Undecided is left once and never entered again;
 * after that the state moves between the other two.
 */
#include "BLCapture/Audio/EchoCoupling.h"

#include <cmath>

namespace brimlow {

namespace {

double decibels(double power) {
  // Digital silence would give minus infinity; the floor makes it −200 dB, so differences stay
  // finite.
  return 10 * std::log10(std::max(power, 1e-20));
}

}  // namespace

EchoCoupling::State EchoCoupling::update(const Chunk& chunk) {
  follow(chunk);
  const double renderDB = decibels(chunk.renderPower);
  if (renderDB > kClearRenderDB) {
    // Both averages start at 0 with equal weights, so the start-up bias cancels in their ratio:
    // first powers 0.01 and 0.001 give 0.0002 and 0.00002, still 10 dB.
    microphoneSmoothed_ =
        kSmoothing * microphoneSmoothed_ + (1 - kSmoothing) * chunk.microphonePower;
    linearSmoothed_ = kSmoothing * linearSmoothed_ + (1 - kSmoothing) * chunk.linearPower;
    judged_ = true;
  }
  const State before = state_;
  if (state_ == State::undecided) {
    decideUndecided(chunk, renderDB);
  } else {
    ++chunksInState_;
    decideByReduction();
  }
  if (state_ != before) chunksInState_ = 0;
  return state_;
}

void EchoCoupling::follow(const Chunk& chunk) {
  envelope_.add(chunk.renderPower, chunk.microphonePower);
  if (++chunksSinceFollowing_ < kFollowingEveryChunks) return;
  chunksSinceFollowing_ = 0;
  // Without a verdict (the computer quiet or steady) the last one holds.
  if (const std::optional<double> following = envelope_.following()) {
    following_ = *following > kFollowingAbove;
  }
}

void EchoCoupling::decideUndecided(const Chunk& chunk, double renderDB) {
  const bool delayFound = chunk.delayMs > 0;
  // One chunk without a delay restarts this run, while soundWithoutDelay_ keeps its total across
  // gaps.
  delayRun_ = delayFound ? delayRun_ + 1 : 0;
  if (!delayFound && renderDB > kAudibleRenderDB) ++soundWithoutDelay_;
  if (delayRun_ >= kDelayRunChunks || following_) {
    state_ = State::coupled;
  } else if (soundWithoutDelay_ >= kNoDelayChunks) {
    state_ = State::notCoupled;
  }
}

void EchoCoupling::decideByReduction() {
  const std::optional<double> reduction = reductionDB();
  // Between 3 and 6 dB neither branch fires, so a reduction of 4 dB keeps whichever state holds.
  if (state_ == State::notCoupled && (following_ || (reduction && *reduction > kCoupledAboveDB))) {
    state_ = State::coupled;
  } else if (state_ == State::coupled && chunksInState_ >= kLeastCoupledChunks && !following_ &&
             reduction && *reduction < kUncoupledBelowDB) {
    state_ = State::notCoupled;
  }
}

std::optional<double> EchoCoupling::reductionDB() const {
  if (!judged_) return std::nullopt;
  return decibels(microphoneSmoothed_) - decibels(linearSmoothed_);
}

}  // namespace brimlow
