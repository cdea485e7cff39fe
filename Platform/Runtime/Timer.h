// Timers: jobs posted to an executor at a deadline, served by one timer thread, or by the
// executor's own thread when it has timers of its own (a serial queue's thread waits for its next
// deadline itself and runs the tick in the same wake). Repeating timers keep to absolute deadlines
// (start + n × interval), so they do not drift; a late tick skips the beats already missed
// instead of bunching them.
//
//   rt::TimerHandle tick = rt::every(queue, 1s, [this] { report(); });
//   rt::after(rt::mainLoop(), 200ms, [] { ... });
//   tick.cancel();   // on `queue`: no tick runs afterwards
// A timer holds its executor by pointer: cancel it before the executor goes away.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <vector>

#include "Platform/Runtime/Executor.h"

namespace brimlow::rt {

class TimerHandle {
 public:
  TimerHandle() = default;
  // Once it returns the executor is never posted to again; a tick already posted is skipped,
  // unless it is running right now on another thread. Fine to call more than once.
  void cancel() const;

 private:
  friend class TimerQueue;
  struct Entry;
  explicit TimerHandle(std::shared_ptr<Entry> entry) : entry_(std::move(entry)) {}

  std::shared_ptr<Entry> entry_;
};

class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;

  TimerQueue() = default;
  // `onEarlierDeadline` runs (outside the lock) whenever a timer becomes the earliest one, so
  // that a thread waiting for the old earliest deadline re-plans its wait.
  explicit TimerQueue(std::function<void()> onEarlierDeadline)
      : onEarlierDeadline_(std::move(onEarlierDeadline)) {}

  // `repeat` zero: fires once. A null `executor` runs `job` on the thread firing the timer:
  // only for tiny non-blocking work such as settling a OneShot.
  TimerHandle schedule(Executor* executor, Clock::time_point deadline, Clock::duration repeat,
                       Job job);
  // Hands every timer due at `now` to its executor, earliest deadline first, re-arms the
  // repeating ones, and returns the next deadline. The timer thread calls it; tests may too.
  std::optional<Clock::time_point> fireDue(Clock::time_point now);
  // The timer thread's loop; never returns.
  [[noreturn]] void serve();

  // The process-wide queue with its thread.
  static TimerQueue& shared();

 private:
  struct Pending {
    Clock::time_point deadline;
    uint64_t order;
    std::shared_ptr<TimerHandle::Entry> entry;
    bool operator>(const Pending& other) const {
      return deadline != other.deadline ? deadline > other.deadline : order > other.order;
    }
  };

  const std::function<void()> onEarlierDeadline_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::priority_queue<Pending, std::vector<Pending>, std::greater<>> pending_;
  uint64_t nextOrder_ = 0;
};

// Both schedule on the executor's own timers if it has them, else on the shared queue.
TimerHandle after(Executor& executor, std::chrono::nanoseconds delay, Job job);
// First tick one interval from now.
TimerHandle every(Executor& executor, std::chrono::nanoseconds interval, Job job);

}  // namespace brimlow::rt
