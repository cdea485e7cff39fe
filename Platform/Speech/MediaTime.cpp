/*
 * Converts between seconds, fractions and sample positions. A timescale of zero or less counts as
 * position 0 instead of dividing by it.
 */
#include "Platform/Speech/MediaTime.h"

#include <cmath>

namespace brimlow::speech {

int64_t MediaTime::samples(int64_t rate) const {
  if (timescale <= 0) return 0;
  if (rate == timescale) return value;
  // 128-bit product: an hour at 48 kHz times a large rate still fits.
  __int128 scaled = static_cast<__int128>(value) * rate;
  // 1000 at timescale 44100 is 362.8 samples at 16000, returned as 362.
  return static_cast<int64_t>(scaled / timescale);
}

MediaTime MediaTime::fromSeconds(double seconds, int32_t timescale) {
  if (timescale <= 0 || !std::isfinite(seconds)) return MediaTime{0, timescale > 0 ? timescale : 1};
  return MediaTime{static_cast<int64_t>(std::llround(seconds * timescale)), timescale};
}

MediaTime TimeRange::end() const {
  if (start.timescale == duration.timescale) {
    return MediaTime{start.value + duration.value, start.timescale};
  }
  // The result keeps the start's timescale, so a duration in another one is cut to whole units of
  // it.
  return MediaTime{start.value + duration.samples(start.timescale), start.timescale};
}

}  // namespace brimlow::speech
