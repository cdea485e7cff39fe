/*
 * Puts the echo bridge's handle functions behind the EchoProcessor interface and builds its
 * variants. Each factory passes a new handle through wrap, which yields either an owning object or
 * a null pointer. The coupled variant needs two such objects and hands both to
 * CouplingEchoProcessor, together with the sample counts that line up their outputs.
 */
#include "BLCapture/Audio/EchoProcessor.h"

#include <algorithm>
#include <vector>

#include "BLCapture/Audio/CouplingEchoProcessor.h"
#include "EchoBridge/EchoBridge.h"

namespace brimlow {

namespace {

// Sole owner of its handle: the destructor destroys it, so a copy would destroy it twice.
class WebRtcEchoProcessor final : public EchoProcessor {
 public:
  explicit WebRtcEchoProcessor(ApmHandle* handle) : handle_(handle) {}
  ~WebRtcEchoProcessor() override { apm_destroy(handle_); }
  WebRtcEchoProcessor(const WebRtcEchoProcessor&) = delete;
  WebRtcEchoProcessor& operator=(const WebRtcEchoProcessor&) = delete;

  void setDelay(int32_t milliseconds) override { apm_set_delay(handle_, milliseconds); }
  int32_t processRender(std::span<float> samples) override {
    return apm_process_render(handle_, samples.data(), static_cast<int32_t>(samples.size()));
  }
  int32_t processCapture(std::span<const float> input, std::span<float> output) override {
    // The shorter span sets the count, so it fits both buffers.
    const auto count = static_cast<int32_t>(std::min(input.size(), output.size()));
    return apm_process_capture(handle_, input.data(), output.data(), count);
  }
  float erle() override { return apm_erle(handle_); }
  int32_t delay() override { return apm_delay(handle_); }
  std::span<const float> linearOutput() override {
    // Grown to full capacity first to give the bridge room to write, then cut to the count it
    // returns. The span handed out views this member, so the next call overwrites it.
    linear_.resize(kLinearCapacity);
    linear_.resize(static_cast<size_t>(
        apm_linear_output(handle_, linear_.data(), static_cast<int32_t>(linear_.size()))));
    return linear_;
  }

 private:
  // 16 kHz: a second of capture at most per call.
  static constexpr size_t kLinearCapacity = 16000;

  ApmHandle* handle_;
  std::vector<float> linear_;
};

std::unique_ptr<EchoProcessor> wrap(ApmHandle* handle) {
  if (handle == nullptr) return nullptr;
  return std::make_unique<WebRtcEchoProcessor>(handle);
}

}  // namespace

std::unique_ptr<EchoProcessor> EchoProcessor::makeWebRtc(int32_t sampleRate,
                                                         bool noiseSuppression) {
  return wrap(apm_create(sampleRate, noiseSuppression));
}

std::unique_ptr<EchoProcessor> EchoProcessor::makeNoiseSuppressor(int32_t sampleRate) {
  return wrap(apm_create_noise_suppressor(sampleRate));
}

std::unique_ptr<EchoProcessor> EchoProcessor::makeCoupled(int32_t sampleRate) {
  auto canceller = makeWebRtc(sampleRate, true);
  auto suppressor = makeNoiseSuppressor(sampleRate);
  // If only one of the two was made, returning here destroys it and its handle.
  if (!canceller || !suppressor) return nullptr;
  // AEC3 with noise suppression lags the microphone by 14.7 ms, noise suppression alone by 6.7.
  const auto chunk = static_cast<size_t>(sampleRate / 100);
  // The difference between those two lags: at 48000 Hz this is 384 samples, beside a chunk of 480.
  const auto lagBehind = static_cast<size_t>(sampleRate / 125);  // 8 ms
  return std::make_unique<CouplingEchoProcessor>(std::move(canceller), std::move(suppressor),
                                                 chunk, lagBehind);
}

}  // namespace brimlow
