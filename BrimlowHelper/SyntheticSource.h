// Made-up sound for runs without devices: two seconds of a tone with a gentle vibrato, then
// one second of faint 50 Hz hum, over and over, in 20 ms blocks paced like a device.
//
//   auto mic = std::make_shared<SyntheticSource>(180.0f);
//   mic->start([](std::span<const float> samples, uint64_t hostTime) { ... });
#pragma once

#include <memory>

#include "BrimlowHelper/PacedSource.h"

namespace brimlow {

class SyntheticSource final : public PacedSource {
 public:
  // The clock and the tick executor as for PacedSource.
  explicit SyntheticSource(float pitch, std::shared_ptr<SessionClock> clock = {},
                           rt::Executor* ticksOn = nullptr);
  ~SyntheticSource() override;

  float pitch() const { return pitch_; }

  // Sample `n` (counted from the start). The tone's phase is the integral of its frequency,
  // pitch × (1 + 0.02 sin(2π 5 t)), reduced to whole periods, so its pitch stays within 2 %
  // of `pitch` and its precision holds however long the run lasts.
  static float sample(float pitch, int64_t n);

 private:
  void makeBlock(int64_t firstSample, std::span<float> block) override;

  float pitch_;
};

}  // namespace brimlow
