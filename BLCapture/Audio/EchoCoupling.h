// Whether the computer's sound echoes into the microphone, judged every 10 ms from what AEC3
// shows. AEC3's suppressor cuts the user's words wherever the computer plays until its linear
// filter has found an echo, and with headphones it never finds one; so the microphone takes
// AEC3's output only while there is echo to remove.
//
// Undecided at the start (AEC3's output, so nothing leaks at a call's start); coupled once
// AEC3 holds a delay estimate for a run of chunks; not coupled after enough of the computer's
// sound with no delay found. Once decided, the linear filter's smoothed reduction (microphone
// power over the linear output's, taken only while the computer plays clearly) moves it: down
// to not coupled after a stay in coupled, back up as soon as the filter takes echo out. The
// microphone's level following the computer's (EchoEnvelope) counts as echo throughout: it
// catches the quiet echo that AEC3 neither finds nor models.
//
//   EchoCoupling coupling;
//   auto state = coupling.update({renderPower, aec3DelayMs, micPower, linearPower});
//   bool aec3 = state != EchoCoupling::State::notCoupled;
#pragma once

#include <cstdint>
#include <optional>

#include "BLCapture/Audio/EchoEnvelope.h"

namespace brimlow {

class EchoCoupling {
 public:
  enum class State { undecided, coupled, notCoupled };

  // Powers are mean squares of one 10 ms chunk (full scale 1).
  struct Chunk {
    double renderPower = 0;
    int32_t delayMs = -1;  // AEC3's estimate: 0 or less while it has none
    double microphonePower = 0;
    double linearPower = 0;  // AEC3's linear filter output
  };

  static constexpr int kDelayRunChunks = 25;       // the first chunk reports a false delay
  static constexpr int kNoDelayChunks = 150;       // 1.5 s of sound without an echo found
  static constexpr int kLeastCoupledChunks = 500;  // 5 s
  static constexpr double kAudibleRenderDB = -80;  // counts as the computer playing
  static constexpr double kClearRenderDB = -50;    // loud enough to judge the filter by
  static constexpr double kSmoothing = 0.98;
  static constexpr double kUncoupledBelowDB = 3;
  static constexpr double kCoupledAboveDB = 6;
  static constexpr double kFollowingAbove = 0.8;
  static constexpr int kFollowingEveryChunks = 10;

  State update(const Chunk& chunk);
  State state() const { return state_; }
  // The linear filter's smoothed reduction in dB; absent until the computer has played clearly.
  std::optional<double> reductionDB() const;

 private:
  void decideUndecided(const Chunk& chunk, double renderDB);
  void decideByReduction();
  void follow(const Chunk& chunk);

  State state_ = State::undecided;
  int delayRun_ = 0;
  int soundWithoutDelay_ = 0;
  int chunksInState_ = 0;
  double microphoneSmoothed_ = 0;
  double linearSmoothed_ = 0;
  bool judged_ = false;
  EchoEnvelope envelope_;
  int chunksSinceFollowing_ = 0;
  bool following_ = false;
};

}  // namespace brimlow
