// Cuts a channel's 48 kHz mono audio into 20 ms frames, decides for each whether it is speech
// (a detector's probability, else an energy rule with an adaptive noise floor) and turns the
// stream into utterances padded with pre-roll and hang-over frames.
//
//   VoiceGate gate(15, 0.012f, nullptr, firstFrameIndex, false, 0);
//   for (const GateEvent& event : gate.push(samples))
//     std::visit(handler, event);   // Level, then Frame..., UtteranceEnd
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "BLCapture/Audio/LevelControl.h"
#include "BLCapture/Core/SpeechStream.h"

namespace brimlow {

namespace GateEvents {

// One frame of an utterance as it left the gate (after any level control).
struct Frame {
  std::vector<float> samples;
  int64_t t = 0;
  bool speech = false;
  bool operator==(const Frame&) const = default;
};
struct UtteranceEnd {
  int64_t t = 0;
  bool operator==(const UtteranceEnd&) const = default;
};
struct Level {
  float rms = 0;
  bool operator==(const Level&) const = default;
};

}  // namespace GateEvents

using GateEvent = std::variant<GateEvents::Frame, GateEvents::UtteranceEnd, GateEvents::Level>;

class VoiceGate {
 public:
  static constexpr size_t kFrameSamples = 960;
  static constexpr int64_t kFrameMs = 20;
  static constexpr int64_t kLevelEveryFrames = 10;
  static constexpr float kStartNoise = 0.004f;

  // A level control is made only when there is a detector and `normalizeLevel` is set.
  VoiceGate(int64_t padFrames, float threshold, std::unique_ptr<SpeechStream> detector,
            int64_t firstFrameIndex, bool normalizeLevel, float startGainDB);

  // Fills frames from `samples` (non-finite samples count as 0) and returns the events of
  // every frame completed; a remainder waits for the next call.
  std::vector<GateEvent> push(std::span<const float> samples);

  bool isEnabled() const { return enabled_; }
  // Takes effect at the next frame.
  void setEnabled(bool enabled) { enabled_ = enabled; }

  std::optional<float> levelGainDB() const;
  int64_t nextFrameTime() const { return frameIndex_ * kFrameMs; }
  float noise() const { return noise_; }
  bool speaking() const { return speaking_; }

 private:
  struct Kept {
    std::vector<float> samples;
    int64_t t = 0;
  };

  void processFrame(std::vector<GateEvent>& events);
  bool decideSpeech(float rms);
  void levelStep(float value, std::vector<GateEvent>& events);
  void keepUtterance(bool speech, int64_t t, std::vector<GateEvent>& events);
  void keepPreRoll(int64_t t);

  int64_t padFrames_;
  float threshold_;
  float noise_ = kStartNoise;
  std::vector<float> frame_;
  size_t fill_ = 0;
  int64_t frameIndex_;
  bool speaking_ = false;
  int64_t hangover_ = 0;
  std::deque<Kept> preRoll_;
  int64_t levelCountdown_ = 0;
  std::unique_ptr<SpeechStream> detector_;
  std::optional<LevelControl> level_;
  bool enabled_ = true;
};

}  // namespace brimlow
