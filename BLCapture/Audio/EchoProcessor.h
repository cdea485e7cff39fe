// The echo-processing steps the canceller asks of its processor, as an interface so that the
// canceller's timing can run over a scripted processor in tests. The real one drives WebRTC's
// AEC3 through the echo bridge.
//
//   auto processor = EchoProcessor::makeWebRtc(48000, /*noiseSuppression=*/true);
//   processor->setDelay(10);
//   processor->processRender(reference);          // 960 samples, two 10 ms chunks
//   processor->processCapture(microphone, out);
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace brimlow {

class EchoProcessor {
 public:
  virtual ~EchoProcessor() = default;

  // nullptr when WebRTC's processor cannot be made for this rate.
  static std::unique_ptr<EchoProcessor> makeWebRtc(int32_t sampleRate, bool noiseSuppression);

  virtual void setDelay(int32_t milliseconds) = 0;
  // Statuses: 0 on success.
  virtual int32_t processRender(std::span<float> samples) = 0;
  virtual int32_t processCapture(std::span<const float> input, std::span<float> output) = 0;
  // dB, NaN when there is no estimate yet.
  virtual float erle() = 0;
  // ms, −1 when there is no estimate yet.
  virtual int32_t delay() = 0;
};

}  // namespace brimlow
