// Whether the microphone's loudness follows the computer's at some delay, as it does when the
// computer's sound echoes into it. AEC3 finds neither a delay nor an echo path while the
// computer plays quietly (below about −35 dBFS its filter does not adapt), yet that echo still
// carries words; the envelopes show it whatever the level. Only chunks in which the computer
// plays count, so a user talking in the far end's pauses does not hide the echo.
//
//   EchoEnvelope envelope;
//   envelope.add(renderPower, microphonePower);   // every 10 ms chunk
//   if (envelope.following() > 0.6) { ... }
#pragma once

#include <deque>
#include <optional>

namespace brimlow {

class EchoEnvelope {
 public:
  static constexpr size_t kWindowChunks = 400;  // 4 s
  static constexpr size_t kLongestLagChunks = 40;
  static constexpr size_t kLeastPlayingChunks = 100;
  static constexpr double kPlayingDB = -70;

  // Powers are mean squares of one 10 ms chunk.
  void add(double renderPower, double microphonePower);
  // The highest correlation, over delays up to 400 ms, between the microphone's level and the
  // computer's level that many chunks before, over the chunks in which the computer played;
  // absent until it has played for a second of the window.
  std::optional<double> following() const;

 private:
  std::optional<double> correlationAt(size_t lag) const;

  std::deque<double> renderDB_;
  std::deque<double> microphoneDB_;
};

}  // namespace brimlow
