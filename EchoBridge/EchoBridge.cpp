#include "EchoBridge/EchoBridge.h"

#include <modules/audio_processing/include/audio_processing.h>
#include <rtc_base/logging.h>

#include <cmath>
#include <cstring>
#include <limits>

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
};

namespace {

// The module works in 10 ms chunks of rate / 100 samples: a rate below 100 gives an empty
// chunk (the module aborts, a chunk loop never advances) and one that is not a multiple of 100
// gives chunks that are not 10 ms long. Below 8 kHz and above 384 kHz nothing real is played.
bool isAcceptedRate(int32_t rate) {
  return rate >= 8000 && rate <= 384000 && rate % 100 == 0;
}

webrtc::AudioProcessing::Config configFor(bool noiseSuppression) {
  webrtc::AudioProcessing::Config config;
  config.echo_canceller.enabled = true;
  config.echo_canceller.mobile_mode = false;
  config.noise_suppression.enabled = noiseSuppression;
  return config;
}

}  // namespace

ApmHandle* apm_create(int32_t sampleRate, bool noiseSuppression) {
  if (!isAcceptedRate(sampleRate)) return nullptr;
  rtc::LogMessage::LogToDebug(rtc::LS_NONE);
  auto handle = std::make_unique<ApmHandle>();
  handle->apm = webrtc::AudioProcessingBuilder().Create();
  if (!handle->apm) return nullptr;
  handle->apm->ApplyConfig(configFor(noiseSuppression));
  handle->stream = webrtc::StreamConfig(sampleRate, 1);
  handle->chunk = sampleRate / 100;
  if (handle->apm->Initialize() != webrtc::AudioProcessing::kNoError) return nullptr;
  return handle.release();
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
  if (count <= 0) return 0;
  if (input != output) std::memmove(output, input, sizeof(float) * static_cast<size_t>(count));
  for (int32_t offset = 0; offset + handle->chunk <= count; offset += handle->chunk) {
    if (handle->delayMs >= 0) handle->apm->set_stream_delay_ms(handle->delayMs);
    float* chunk = output + offset;
    const int status = handle->apm->ProcessStream(&chunk, handle->stream, handle->stream, &chunk);
    if (status != 0) return status;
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

void apm_destroy(ApmHandle* handle) {
  delete handle;
}

}  // namespace brimlow
