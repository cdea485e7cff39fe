// The 20 ms ticks of a source that plays in real time, on the session clock: on a thread of the
// source's own, or on an executor handed in (tests serve a loop of their own and move the clock
// by hand).
//
//   SourceTicks ticks("file source", clock, nullptr);
//   ticks.start([this] { deliver(pacer.due(ticks.clock().hostTime())); });
//   ticks.stop();   // no tick runs after it returns (from a tick: none after this one)
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "BLCapture/Core/SessionClock.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow {

class SourceTicks {
 public:
  static constexpr std::chrono::milliseconds kPeriod{20};

  // `clock` nullptr: SessionClock::system(). `on` nullptr: a thread of its own named `name`;
  // an executor handed in is served by the thread that calls stop().
  SourceTicks(std::string name, std::shared_ptr<SessionClock> clock, rt::Executor* on);
  ~SourceTicks() { stop(); }
  SourceTicks(const SourceTicks&) = delete;
  SourceTicks& operator=(const SourceTicks&) = delete;

  SessionClock& clock() const { return *clock_; }
  // The first tick one period from now.
  void start(rt::Job tick);
  void stop();

 private:
  std::shared_ptr<SessionClock> clock_;
  std::unique_ptr<rt::SerialQueue> ownQueue_;
  rt::Executor& on_;
  std::mutex lock_;  // a tick may stop its ticks while start() hands them over
  SessionClock::Cancel cancel_;
};

}  // namespace brimlow
