// What drives a test source: its clock and a tick every 20 ms on a thread of its own. The
// real one runs a timer at absolute deadlines on a serial queue; tests drive a fake by hand.
//
//   auto ticker = SourceTicker::everyTwentyMs("helper.synth");
//   ticker->startTicking([&] { deliverDueBlocks(ticker->now()); });
//   ticker->stopTicking();   // no tick runs after this returns
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace brimlow {

class SourceTicker {
 public:
  virtual ~SourceTicker() = default;

  // CLOCK_MONOTONIC nanoseconds, the time base of host times.
  virtual uint64_t now() = 0;
  // Ticks at once and then every 20 ms, one tick at a time.
  virtual void startTicking(std::function<void()> tick) = 0;
  // Returns once no tick runs and none will; never called from a tick.
  virtual void stopTicking() = 0;

  // `name` names the ticking thread (at most 15 characters are kept).
  static std::unique_ptr<SourceTicker> everyTwentyMs(std::string name);
};

}  // namespace brimlow
