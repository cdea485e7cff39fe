// The clock tests hand in: time stands still until advance(), and due jobs are then posted to
// their executors in deadline order. Repeating jobs keep to their beats as the real clock does:
// one advance past several beats posts one job. A cancelled job is dropped at once, as a real
// timer drops it: what it holds may hold the clock. The host clock reads `hostAtZero` plus the
// time advanced.
//
//   auto clock = std::make_shared<testing::ManualClock>();
//   session = make(clock);
//   clock->advance(5s);
//   loop.runUntilIdle();   // the jobs that fell due have run
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "BLCapture/Core/SessionClock.h"

namespace brimlow::testing {

class ManualClock : public SessionClock {
 public:
  explicit ManualClock(uint64_t hostAtZero = 0) : hostAtZero_(hostAtZero) {}

  Cancel after(rt::Executor& executor, std::chrono::nanoseconds delay, rt::Job job) override {
    return arm(executor, delay, {}, std::move(job));
  }
  Cancel every(rt::Executor& executor, std::chrono::nanoseconds interval, rt::Job job) override {
    return arm(executor, interval, interval, std::move(job));
  }
  std::chrono::nanoseconds now() override {
    std::lock_guard lock(mutex_);
    return now_;
  }
  uint64_t hostTime() override { return hostAtZero_ + static_cast<uint64_t>(now().count()); }

  void advance(std::chrono::nanoseconds by) {
    std::vector<Pending> due;
    {
      std::lock_guard lock(mutex_);
      now_ += by;
      due = takeDue();
    }
    // Cancelled after it fell due but before it ran: the slot is empty and nothing runs.
    for (auto& p : due) {
      p.executor->post([slot = p.slot] {
        if (rt::Job job = slot->due()) job();
      });
    }
  }
  // Moves the clock on to `at` (nothing happens when it is there already).
  void advanceTo(std::chrono::nanoseconds at) { advance(std::max(at - now(), at.zero())); }

  // Timers armed and not yet due or cancelled; a repeating one counts until cancelled.
  size_t armed() {
    std::lock_guard lock(mutex_);
    return std::count_if(pending_.begin(), pending_.end(),
                         [](const Pending& p) { return p.slot->holds(); });
  }
  // Blocks until at least `count` timers have been armed since the clock was made.
  void awaitArmings(size_t count) {
    std::unique_lock lock(mutex_);
    armedChanged_.wait(lock, [&] { return delays_.size() >= count; });
  }
  // The delay or interval of every timer armed so far, in order.
  std::vector<std::chrono::nanoseconds> delays() {
    std::lock_guard lock(mutex_);
    return delays_;
  }

 private:
  // A job until it is done or cancelled, whichever comes first.
  class Slot {
   public:
    Slot(rt::Job job, bool repeats) : job_(std::move(job)), repeats_(repeats) {}
    // The job to run now: a one-off leaves the slot empty, its captures going with the caller's
    // copy, outside the lock.
    rt::Job due() {
      std::lock_guard lock(mutex_);
      return repeats_ ? job_ : std::exchange(job_, nullptr);
    }
    void cancel() {
      rt::Job dropped;
      std::lock_guard lock(mutex_);
      dropped = std::exchange(job_, nullptr);
    }
    bool holds() {
      std::lock_guard lock(mutex_);
      return static_cast<bool>(job_);
    }

   private:
    std::mutex mutex_;
    rt::Job job_;
    const bool repeats_;
  };
  struct Pending {
    std::chrono::nanoseconds deadline;
    std::chrono::nanoseconds repeat;
    uint64_t order;
    rt::Executor* executor;
    std::shared_ptr<Slot> slot;
  };

  Cancel arm(rt::Executor& executor, std::chrono::nanoseconds delay,
             std::chrono::nanoseconds repeat, rt::Job job) {
    auto slot = std::make_shared<Slot>(std::move(job), repeat > repeat.zero());
    {
      std::lock_guard lock(mutex_);
      pending_.push_back(Pending{now_ + delay, repeat, order_++, &executor, slot});
      delays_.push_back(delay);
    }
    armedChanged_.notify_all();
    return [slot] { slot->cancel(); };
  }

  // Under the lock: what fell due, earliest first; repeating timers re-armed at their next beat
  // after now, behind the timers already armed for that time.
  std::vector<Pending> takeDue() {
    auto later = std::stable_partition(pending_.begin(), pending_.end(),
                                       [this](const Pending& p) { return p.deadline > now_; });
    std::vector<Pending> due;
    // A cancelled timer is never posted: its executor may be gone.
    std::copy_if(std::make_move_iterator(later), std::make_move_iterator(pending_.end()),
                 std::back_inserter(due), [](const Pending& p) { return p.slot->holds(); });
    pending_.erase(later, pending_.end());
    std::sort(due.begin(), due.end(), [](const Pending& a, const Pending& b) {
      return a.deadline != b.deadline ? a.deadline < b.deadline : a.order < b.order;
    });
    for (const Pending& p : due) {
      if (p.repeat <= p.repeat.zero()) continue;
      const auto missed = (now_ - p.deadline) / p.repeat;
      pending_.push_back(
          Pending{p.deadline + (missed + 1) * p.repeat, p.repeat, order_++, p.executor, p.slot});
    }
    return due;
  }

  const uint64_t hostAtZero_;
  std::mutex mutex_;
  std::condition_variable armedChanged_;
  std::chrono::nanoseconds now_{0};
  uint64_t order_ = 0;
  std::vector<Pending> pending_;
  std::vector<std::chrono::nanoseconds> delays_;
};

}  // namespace brimlow::testing
