/*
 * Builds each format once, on first use, and hands out references that last for the whole run.
 */
#include "BLCapture/Core/CaptureFormat.h"

namespace brimlow {

const AudioFormat& captureFormat() {
  static const AudioFormat format = AudioFormat::standard(48000, 1);
  return format;
}

const AudioFormat& downsampledFormat() {
  static const AudioFormat format = AudioFormat::standard(16000, 1);
  return format;
}

}  // namespace brimlow
