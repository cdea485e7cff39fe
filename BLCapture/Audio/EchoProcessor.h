// The echo-processing steps the canceller asks of its processor, as an interface so that the
// canceller's timing can run over a scripted processor in tests. The real ones drive WebRTC's
// audio processing through the echo bridge: AEC3, noise suppression alone, and the pair that
// takes AEC3's output only while the computer's sound echoes into the microphone.
//
//   auto processor = EchoProcessor::makeCoupled(48000);
//   processor->setDelay(10);
//   processor->processRender(reference);          // 960 samples, two 10 ms chunks
//   processor->processCapture(microphone, out);
//   for (auto state : processor->takeCouplingChanges()) log(state);
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "BLCapture/Audio/EchoCoupling.h"

namespace brimlow {

class EchoProcessor {
 public:
  virtual ~EchoProcessor() = default;

  // Each nullptr when WebRTC's processor cannot be made for this rate.
  // AEC3 alone, its output always taken.
  static std::unique_ptr<EchoProcessor> makeWebRtc(int32_t sampleRate, bool noiseSuppression);
  // Noise suppression alone; renders change nothing.
  static std::unique_ptr<EchoProcessor> makeNoiseSuppressor(int32_t sampleRate);
  // AEC3 with noise suppression beside noise suppression alone, switched by echo coupling.
  static std::unique_ptr<EchoProcessor> makeCoupled(int32_t sampleRate);

  virtual void setDelay(int32_t milliseconds) = 0;
  // Statuses: 0 on success.
  virtual int32_t processRender(std::span<float> samples) = 0;
  virtual int32_t processCapture(std::span<const float> input, std::span<float> output) = 0;
  // dB, NaN when there is no estimate yet.
  virtual float erle() = 0;
  // ms, −1 when there is no estimate yet.
  virtual int32_t delay() = 0;
  // AEC3's linear filter output (16 kHz) for the last capture call; empty without AEC3.
  virtual std::span<const float> linearOutput() { return {}; }
  // Coupling states entered since the last call, oldest first.
  virtual std::vector<EchoCoupling::State> takeCouplingChanges() { return {}; }
};

}  // namespace brimlow
