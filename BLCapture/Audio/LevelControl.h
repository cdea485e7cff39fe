// Automatic gain of a normalised channel (the microphone): steers speech towards -20 dB RMS
// within -6 ... +30 dB of gain, at most 1 dB per speech frame, and limits peaks at once.
// The gain is readable so that a microphone switch can carry it into the next run.
//
//   LevelControl level(LevelControl::kStartGainDB);
//   level.apply(frame);                          // ramps from the last gain to the wanted one
//   level.observe(isSpeech, rmsBeforeGain);      // steers the gain for the next frame
#pragma once

#include <cstdint>
#include <optional>
#include <span>

namespace brimlow {

class LevelControl {
 public:
  static constexpr float kTargetDB = -20;
  static constexpr float kMinGainDB = -6;
  static constexpr float kMaxGainDB = 30;
  static constexpr float kPeakCeiling = 0.9f;
  static constexpr float kStartGainDB = 20;

  explicit LevelControl(float gainDB) : gainDB_(gainDB), appliedDB_(gainDB) {}

  // Scales the frame in place and returns the gain wanted afterwards.
  float apply(std::span<float> frame);
  // `level` is the frame's RMS before the gain.
  void observe(bool isSpeech, float level);

  float gainDB() const { return gainDB_; }
  float appliedDB() const { return appliedDB_; }
  std::optional<float> speechDB() const { return speechDB_; }
  int64_t speechFrames() const { return speechFrames_; }

 private:
  float gainDB_;
  std::optional<float> speechDB_;
  int64_t speechFrames_ = 0;
  float appliedDB_;
};

}  // namespace brimlow
