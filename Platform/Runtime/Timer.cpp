/*
 * Timers wait in a heap ordered by deadline. fireDue() collects the due entries under the queue's
 * lock and fires them after releasing it, so a job run right there may schedule another timer. The
 * heap and the caller's handle share one entry; cancelling only empties it, and the heap drops it
 * when its deadline comes up. fireDue() takes an entry's lock while holding the queue's, so code
 * holding an entry's lock must not take the queue's.
 */
#include "Platform/Runtime/Timer.h"

#include <thread>

namespace brimlow::rt {

// The lock lets cancel() promise that the executor is never posted to again.
struct TimerHandle::Entry {
  std::mutex mutex;
  Executor* executor;
  std::shared_ptr<Job> job;  // dropped on cancel, so its captures die with the timer
  TimerQueue::Clock::duration repeat;

  // Hands out a second owner, so a job that is already running survives a cancel() that resets
  // `job`.
  std::shared_ptr<Job> liveJob() {
    std::lock_guard lock(mutex);
    return job;
  }

  // The closure holds the entry, not the job, and looks again when it runs: a cancel between post
  // and run turns the tick into nothing.
  void fire(const std::shared_ptr<Entry>& self) {
    auto run = [self] {
      if (auto job = self->liveJob()) (*job)();
    };
    if (executor == nullptr) return run();  // `executor` never changes: no lock needed
    // Held across post(), so a concurrent cancel() returns either before the check or after the
    // post is complete.
    std::lock_guard lock(mutex);
    if (job) executor->post(std::move(run));
  }
};

void TimerHandle::cancel() const {
  if (!entry_) return;
  std::lock_guard lock(entry_->mutex);
  entry_->job.reset();
}

namespace {

TimerQueue::Clock::time_point nextBeat(TimerQueue::Clock::time_point deadline,
                                       TimerQueue::Clock::duration repeat,
                                       TimerQueue::Clock::time_point now) {
  deadline += repeat;
  // Jumps to the first beat strictly after `now`. Deadline 10 s, repeat 1 s, now 13.5 s: 11 s is
  // past, 2 whole beats fit in the gap, so 3 are added and the result is 14 s.
  if (deadline <= now) deadline += repeat * ((now - deadline) / repeat + 1);
  return deadline;
}

}  // namespace

TimerHandle TimerQueue::schedule(Executor* executor, Clock::time_point deadline,
                                 Clock::duration repeat, Job job) {
  auto entry = std::make_shared<TimerHandle::Entry>();
  entry->executor = executor;
  entry->job = std::make_shared<Job>(std::move(job));
  entry->repeat = repeat;
  bool earliest;
  {
    std::lock_guard lock(mutex_);
    pending_.push(Pending{deadline, nextOrder_++, entry});
    // With equal deadlines the older timer stays on top, and the planned wait is still right.
    earliest = pending_.top().entry == entry;
    changed_.notify_one();
  }
  if (earliest && onEarlierDeadline_) onEarlierDeadline_();
  return TimerHandle(entry);
}

std::optional<TimerQueue::Clock::time_point> TimerQueue::fireDue(Clock::time_point now) {
  std::vector<std::shared_ptr<TimerHandle::Entry>> due;
  std::optional<Clock::time_point> next;
  {
    std::lock_guard lock(mutex_);
    while (!pending_.empty() && pending_.top().deadline <= now) {
      Pending timer = pending_.top();
      pending_.pop();
      // A cancelled timer leaves the heap here, and a repeating one is not armed again.
      if (!timer.entry->liveJob()) continue;
      due.push_back(timer.entry);
      if (timer.entry->repeat > Clock::duration::zero()) {
        // Braces evaluate left to right, so `repeat` is read before the entry is moved away.
        pending_.push({nextBeat(timer.deadline, timer.entry->repeat, now), nextOrder_++,
                       std::move(timer.entry)});
      }
    }
    if (!pending_.empty()) next = pending_.top().deadline;
  }
  for (auto& entry : due) entry->fire(entry);
  return next;
}

void TimerQueue::serve() {
  std::unique_lock lock(mutex_);
  for (;;) {
    if (pending_.empty()) {
      changed_.wait(lock);
    } else if (auto deadline = pending_.top().deadline; deadline > Clock::now()) {
      changed_.wait_until(lock, deadline);
    } else {
      // fireDue() locks mutex_ itself.
      lock.unlock();
      fireDue(Clock::now());
      lock.lock();
    }
  }
}

TimerQueue& TimerQueue::shared() {
  static TimerQueue* queue = [] {
    auto* timers = new TimerQueue;  // never destroyed: its thread serves it until _exit
    std::thread([timers] {
      detail::nameThisThread("brimlow-timer");
      timers->serve();
    }).detach();
    return timers;
  }();
  return *queue;
}

namespace {

TimerQueue& timersFor(Executor& executor) {
  TimerQueue* own = executor.ownTimers();
  return own != nullptr ? *own : TimerQueue::shared();
}

}  // namespace

TimerHandle after(Executor& executor, std::chrono::nanoseconds delay, Job job) {
  auto deadline = TimerQueue::Clock::now() + delay;
  return timersFor(executor).schedule(&executor, deadline, {}, std::move(job));
}

TimerHandle every(Executor& executor, std::chrono::nanoseconds interval, Job job) {
  // fireDue() would treat a zero or negative repeat as a timer that fires once.
  if (interval <= interval.zero()) detail::fatal("rt::every needs a positive interval");
  auto deadline = TimerQueue::Clock::now() + interval;
  return timersFor(executor).schedule(&executor, deadline, interval, std::move(job));
}

}  // namespace brimlow::rt
