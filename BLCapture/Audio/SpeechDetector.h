// The neural voice-activity detector: the Silero model from the module bundle, run by ONNX
// Runtime on one intra-op thread. One process-wide detector, made on first use and shared by
// every channel; each channel keeps its own Stream (recurrent state, context, pending samples).
//
// Plugging a stream into a voice gate: Stream is a SpeechStream, so
//
//   if (SpeechDetector* detector = SpeechDetector::shared()) {
//     gateDetector = std::make_unique<SpeechDetector::Stream>(*detector);
//   }
//   float p = stream.process(frame);   // one 960-sample 48 kHz frame → latest probability
//
// A frame adds 320 samples at 16 kHz; a 512-sample window completes on five of eight frames,
// so the probability is up to 32 ms old. Streams of one detector may run on different threads
// at once; one stream belongs to one thread or queue at a time.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "BLCapture/Core/LogHook.h"
#include "BLCapture/Core/SpeechStream.h"

namespace brimlow {

class SpeechDetector {
 public:
  static constexpr size_t kStateSize = 256;  // [2, 1, 128]
  static constexpr size_t kWindowSize = 512;
  static constexpr size_t kContextSize = 64;
  static constexpr int64_t kSampleRate = 16000;

  struct Output {
    float probability = 0;
    std::vector<float> state;
  };

  virtual ~SpeechDetector() = default;

  // The process-wide detector, loaded from the module bundle on first use; nullptr when that
  // failed, then for good (never retried).
  static SpeechDetector* shared();
  // Loads "silero_vad.onnx" from the module bundle. Throws CaptureError when it is missing,
  // Ort::Exception when the runtime cannot load it.
  static std::unique_ptr<SpeechDetector> load();
  static std::unique_ptr<SpeechDetector> load(const std::filesystem::path& modelFile);

  // Where "speech detector: ..." lines go.
  static LogHook log;

  // One inference: `input` (context then window, 16 kHz) and the 256-float state. Throws the
  // runtime's error, or CaptureError when the model's answer is missing or malformed.
  virtual Output run(std::span<const float> input, std::span<const float> state) = 0;

  class Stream;
};

class SpeechDetector::Stream final : public SpeechStream {
 public:
  explicit Stream(SpeechDetector& detector);

  // 48 kHz mono samples, any count → latest speech probability (0 before the first window).
  // Never throws: a failed run keeps the previous probability and state.
  float process(std::span<const float> samples) override;

  float probability() const { return probability_; }
  size_t pendingCount() const { return pending_.size(); }

 private:
  void runWindow();

  SpeechDetector& detector_;
  std::vector<float> state_;
  std::vector<float> context_;
  std::vector<float> pending_;
  std::vector<float> input_;
  float probability_ = 0;
};

// Makes a detector exactly once, from whichever thread asks first; a failure is logged and
// remembered. SpeechDetector::shared() is one of these over SpeechDetector::load().
class SpeechDetectorOnce {
 public:
  using Loader = std::function<std::unique_ptr<SpeechDetector>()>;
  explicit SpeechDetectorOnce(Loader loader);

  SpeechDetector* get();

 private:
  Loader loader_;
  std::once_flag once_;
  std::unique_ptr<SpeechDetector> detector_;
};

}  // namespace brimlow
