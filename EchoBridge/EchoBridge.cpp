#include "EchoBridge/EchoBridge.h"

#include <api/audio/echo_canceller3_config.h>
#include <api/audio/echo_canceller3_factory.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

namespace brimlow {

struct ApmHandle {
  rtc::scoped_refptr<webrtc::AudioProcessing> apm;
  webrtc::StreamConfig stream;
  int32_t chunk = 0;
  int32_t delayMs = -1;
  // The module hands out statistics through a one-slot queue filled right after each read, so
  // a read every few seconds would see figures from just after the previous read. Taking them
  // after every capture call keeps the latest at hand.
  webrtc::AudioProcessingStats latest;
  // AEC3's linear filter output (16 kHz) of the last capture call, empty without AEC3.
  bool exportsLinear = false;
  std::vector<float> linear;
};

namespace {

// The module works in 10 ms chunks of rate / 100 samples: a rate below 100 gives an empty
// chunk (the module aborts, a chunk loop never advances) and one that is not a multiple of 100
// gives chunks that are not 10 ms long. Below 8 kHz and above 384 kHz nothing real is played.
bool isAcceptedRate(int32_t rate) {
  return rate >= 8000 && rate <= 384000 && rate % 100 == 0;
}

webrtc::AudioProcessing::Config configFor(bool echoCanceller, bool noiseSuppression) {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = echoCanceller;
  config.echo_canceller.mobile_mode = false;
  config.echo_canceller.export_linear_aec_output = echoCanceller;
  config.noise_suppression.enabled = noiseSuppression;
  return config;
}

// AEC3 at its defaults, except that it hands out its linear filter's output. The module checks
// that the flag is set both here and in the processing config, and ends the process otherwise.
std::unique_ptr<webrtc::EchoControlFactory> aec3ExportingLinearOutput() {
  webrtc::EchoCanceller3Config config;
  config.filter.export_linear_aec_output = true;
  return std::make_unique<webrtc::EchoCanceller3Factory>(config);
}

ApmHandle* create(int32_t sampleRate, bool echoCanceller, bool noiseSuppression) {
  if (!isAcceptedRate(sampleRate)) return nullptr;
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  auto handle = std::make_unique<ApmHandle>();
  webrtc::AudioProcessingBuilder builder;
  if (echoCanceller) builder.SetEchoControlFactory(aec3ExportingLinearOutput());
  handle->apm = builder.Create();
  if (!handle->apm) return nullptr;
  handle->apm->ApplyConfig(configFor(echoCanceller, noiseSuppression));
  handle->stream = webrtc::StreamConfig(sampleRate, 1);
  handle->chunk = sampleRate / 100;
  handle->exportsLinear = echoCanceller;
  if (handle->apm->Initialize() != webrtc::AudioProcessing::kNoError) return nullptr;
  return handle.release();
}

void keepLinearOutput(ApmHandle* handle) {
  std::array<float, 160> chunk;
  if (handle->apm->GetLinearAecOutput(rtc::ArrayView<std::array<float, 160>>(&chunk, 1))) {
    handle->linear.insert(handle->linear.end(), chunk.begin(), chunk.end());
  }
}

}  // namespace

ApmHandle* apm_create(int32_t sampleRate, bool noiseSuppression) {
  return create(sampleRate, true, noiseSuppression);
}

ApmHandle* apm_create_noise_suppressor(int32_t sampleRate) {
  return create(sampleRate, false, true);
}

void apm_set_delay(ApmHandle* handle, int32_t milliseconds) {
  handle->delayMs = milliseconds;
}

int32_t apm_process_render(ApmHandle* handle, float* samples, int32_t count) {
  for (int32_t offset = 0; offset + handle->chunk <= count; offset += handle->chunk) {
    float* chunk = samples + offset;
    const int status =
        handle->apm->ProcessReverseStream(&chunk, handle->stream, handle->stream, &chunk);
    if (status != 0) return status;
  }
  return 0;
}

int32_t apm_process_capture(ApmHandle* handle, const float* input, float* output, int32_t count) {
  handle->linear.clear();
  if (count <= 0) return 0;
  if (input != output) std::memmove(output, input, sizeof(float) * static_cast<size_t>(count));
  for (int32_t offset = 0; offset + handle->chunk <= count; offset += handle->chunk) {
    if (handle->delayMs >= 0) handle->apm->set_stream_delay_ms(handle->delayMs);
    float* chunk = output + offset;
    const int status = handle->apm->ProcessStream(&chunk, handle->stream, handle->stream, &chunk);
    if (status != 0) return status;
    if (handle->exportsLinear) keepLinearOutput(handle);
  }
  if (count >= handle->chunk) handle->latest = handle->apm->GetStatistics();
  return 0;
}

float apm_erle(ApmHandle* handle) {
  const auto& erle = handle->latest.echo_return_loss_enhancement;
  return erle ? static_cast<float>(*erle) : std::numeric_limits<float>::quiet_NaN();
}

int32_t apm_delay(ApmHandle* handle) {
  const auto& delay = handle->latest.delay_ms;
  return delay ? *delay : -1;
}

int32_t apm_linear_output(ApmHandle* handle, float* samples, int32_t capacity) {
  const auto count = static_cast<int32_t>(
      std::min<size_t>(handle->linear.size(), static_cast<size_t>(std::max(capacity, 0))));
  std::copy_n(handle->linear.begin(), count, samples);
  return count;
}

void apm_destroy(ApmHandle* handle) {
  delete handle;
}

}  // namespace brimlow
