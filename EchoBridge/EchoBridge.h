// A plain-function bridge over WebRTC's audio-processing module (AEC3 echo cancellation and
// optional noise suppression, or noise suppression alone) so the capture engine never sees the
// dependency's classes. Mono float audio, cut into 10 ms chunks; one handle per processor,
// calls on a handle serialised by the caller.
//
//   ApmHandle* apm = apm_create(48000, /*noiseSuppression=*/true);   // nullptr when refused
//   apm_set_delay(apm, 10);
//   apm_process_render(apm, reference, 960);
//   apm_process_capture(apm, microphone, out, 960);
//   int32_t n = apm_linear_output(apm, linear, 320);   // AEC3's linear filter output, 16 kHz
//   float erle = apm_erle(apm);   // NaN until the module has an estimate
//   apm_destroy(apm);
#pragma once

#include <cstdint>

namespace brimlow {

struct ApmHandle;

// nullptr when the module cannot be built or initialised, or cannot take `sampleRate` (it
// must be a multiple of 100 Hz, so that 10 ms is a whole chunk, from 8 kHz to 384 kHz).
ApmHandle* apm_create(int32_t sampleRate, bool noiseSuppression);
// Noise suppression alone: no echo canceller, so render calls change nothing.
ApmHandle* apm_create_noise_suppressor(int32_t sampleRate);
// Render-to-capture delay passed with every later capture chunk; none is passed until set.
void apm_set_delay(ApmHandle* handle, int32_t milliseconds);
// Feeds far-end audio, processed in place chunk by chunk; a tail shorter than a chunk is left
// alone. 0 or the first failing chunk's status.
int32_t apm_process_render(ApmHandle* handle, float* samples, int32_t count);
// Copies input to output (they may overlap) and cancels echo in output chunk by chunk.
// 0 or the first failing chunk's status; later chunks then stay plain copies.
int32_t apm_process_capture(ApmHandle* handle, const float* input, float* output, int32_t count);
// Copies up to `capacity` samples of AEC3's linear filter output (the microphone less the
// filter's echo estimate, before any suppression; 16 kHz, 160 per whole chunk) from the last
// capture call; gives the count, 0 for a noise suppressor.
int32_t apm_linear_output(ApmHandle* handle, float* samples, int32_t capacity);
// Echo-return-loss enhancement in dB, NaN when the module has none.
float apm_erle(ApmHandle* handle);
// The module's estimated delay in ms, −1 when it has none.
int32_t apm_delay(ApmHandle* handle);
// Accepts nullptr.
void apm_destroy(ApmHandle* handle);

}  // namespace brimlow
