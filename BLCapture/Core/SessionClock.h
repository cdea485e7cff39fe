// The time a capture session lives by: delayed jobs (source start time-outs, the report period,
// the bound on a stop) and the continuous clock that times talk while paused. Tests hand the
// session a clock they advance themselves.
//
//   auto clock = SessionClock::system();
//   SessionClock::Cancel cancel = clock->after(rt::mainLoop(), 5s, [] { report(); });
//   cancel();                                  // on that executor: the job never runs
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "Platform/Runtime/Executor.h"

namespace brimlow {

class SessionClock {
 public:
  using Cancel = std::function<void()>;

  virtual ~SessionClock() = default;

  // Posts `job` to `executor` once `delay` has passed. Cancelling on that executor guarantees
  // the job does not run afterwards.
  virtual Cancel after(rt::Executor& executor, std::chrono::nanoseconds delay, rt::Job job) = 0;
  // The continuous clock (keeps counting while the machine sleeps).
  virtual std::chrono::nanoseconds now() = 0;

  static std::shared_ptr<SessionClock> system();
};

}  // namespace brimlow
