// Where a channel's audio comes from. A source delivers 48 kHz mono float samples on a
// thread of its own from start() until stop(), each buffer with the host time of its first
// sample (CLOCK_MONOTONIC nanoseconds; 0 when the buffer had no valid time). A live source
// whose recording is made anew (on another device, or once the sound server is back) says so
// between the old recording's last buffer and the new one's first, so that nothing pairs the
// two; one that moves to another device names it.
//
//   source->setOnRestart([] { canceller->microphoneRestarted(); });   // before start
//   source->setOnMoved([](const std::string& uid) { announce(uid); });
//   source->start([](std::span<const float> samples, uint64_t hostTime) { ... });
//   source->stop();
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace brimlow {

class AudioSource {
 public:
  using OnSamples = std::function<void(std::span<const float> samples, uint64_t hostTime)>;
  // On the thread that delivers the samples, with no buffer being delivered.
  using OnRestart = std::function<void()>;
  // On a thread of the source's that may wait (never the samples' thread), in the order of the
  // moves: the unique id of the device recorded from now on.
  using OnMoved = std::function<void(const std::string& deviceUID)>;

  virtual ~AudioSource() = default;
  // May block while the device starts; throws when it cannot start.
  virtual void start(OnSamples onSamples) = 0;
  virtual void stop() = 0;
  // Both set before start; sources whose device never changes ignore them.
  virtual void setOnRestart(OnRestart onRestart) { (void)onRestart; }
  virtual void setOnMoved(OnMoved onMoved) { (void)onMoved; }
};

}  // namespace brimlow
