// The two audio formats of the capture engine: every source delivers captureFormat() (48 kHz
// mono float) and voice work at 16 kHz uses downsampledFormat(). Safe to read from any thread.
//
//   Resampler resampler(deviceFormat);   // converts to captureFormat()
//   assert(captureFormat().sampleRate == 48000);
#pragma once

#include "Platform/Audio/AudioFormat.h"

namespace brimlow {

const AudioFormat& captureFormat();
const AudioFormat& downsampledFormat();

}  // namespace brimlow
