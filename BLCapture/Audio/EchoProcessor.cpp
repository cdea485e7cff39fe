#include "BLCapture/Audio/EchoProcessor.h"

#include <algorithm>

#include "EchoBridge/EchoBridge.h"

namespace brimlow {

namespace {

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
    const auto count = static_cast<int32_t>(std::min(input.size(), output.size()));
    return apm_process_capture(handle_, input.data(), output.data(), count);
  }
  float erle() override { return apm_erle(handle_); }
  int32_t delay() override { return apm_delay(handle_); }

 private:
  ApmHandle* handle_;
};

}  // namespace

std::unique_ptr<EchoProcessor> EchoProcessor::makeWebRtc(int32_t sampleRate,
                                                         bool noiseSuppression) {
  ApmHandle* handle = apm_create(sampleRate, noiseSuppression);
  if (handle == nullptr) return nullptr;
  return std::make_unique<WebRtcEchoProcessor>(handle);
}

}  // namespace brimlow
