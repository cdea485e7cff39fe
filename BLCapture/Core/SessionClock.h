// The one clock of the engine and the helper: delayed and repeating jobs (source start
// time-outs, the report period, the levels and status meters, paced sources' ticks, the bound on
// a stop), the continuous clock that times talk while paused, and the host clock that stamps
// audio. Tests hand in a clock they advance themselves.
//
//   auto clock = SessionClock::system();
//   SessionClock::Cancel bound = clock->after(rt::mainLoop(), 5s, [] { giveUp(); });
//   SessionClock::Cancel tick = clock->every(queue, 20ms, [] { deliverWhatIsDue(); });
//   tick();                                    // on that executor: no tick runs afterwards
#pragma once

#include <chrono>
#include <cstdint>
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
  // Posts `job` to `executor` every `interval` (positive), the first one interval from now, at
  // absolute beats: no drift, and a late beat skips the ones missed instead of bunching them.
  // Cancelling is as for after().
  virtual Cancel every(rt::Executor& executor, std::chrono::nanoseconds interval, rt::Job job) = 0;
  // The continuous clock (keeps counting while the machine sleeps).
  virtual std::chrono::nanoseconds now() = 0;
  // CLOCK_MONOTONIC nanoseconds: the time base of audio buffers' host times.
  virtual uint64_t hostTime() = 0;

  static std::shared_ptr<SessionClock> system();
};

}  // namespace brimlow
