#include "BLCapture/Session/SessionLevels.h"

#include <algorithm>
#include <cmath>

namespace brimlow {

float meterValue(float rms) {
  if (!(rms > 0)) return 0;  // also not-a-number
  const float meter = (20 * std::log10(rms) + 50) / 36;
  return std::clamp(meter, 0.0f, 1.0f);
}

bool PausedTalk::note(std::chrono::nanoseconds now, float level) {
  if (level >= kLoud) {
    if (!last || now - *last > kGap) start = now;
    last = now;
  }
  if (!start || !last) return false;
  if (now - *last > kGap) return false;
  return *last - *start >= kTalk;
}

}  // namespace brimlow
