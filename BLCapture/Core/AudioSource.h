// Where a channel's audio comes from. A source delivers 48 kHz mono float samples on a
// thread of its own from start() until stop(), each buffer with the host time of its first
// sample (CLOCK_MONOTONIC nanoseconds; 0 when the buffer had no valid time).
//
//   source->start([](std::span<const float> samples, uint64_t hostTime) { ... });
//   source->stop();
#pragma once

#include <cstdint>
#include <functional>
#include <span>

namespace brimlow {

class AudioSource {
 public:
  using OnSamples = std::function<void(std::span<const float> samples, uint64_t hostTime)>;

  virtual ~AudioSource() = default;
  // May block while the device starts; throws when it cannot start.
  virtual void start(OnSamples onSamples) = 0;
  virtual void stop() = 0;
};

}  // namespace brimlow
