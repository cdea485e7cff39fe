/*
 * One mutex guards the jobs and both flags, and one condition variable signals pushes, wakes and
 * closing. Waiters test their predicate under the lock, so a push, wake or close that comes before
 * the wait is still seen.
 */
#include "Platform/Runtime/JobQueue.h"

namespace brimlow::rt::detail {

// Notifying under the lock: a job may finish, and its executor be destroyed, before a notify
// issued after unlocking would return.
bool JobQueue::push(Job job) {
  std::lock_guard lock(mutex_);
  if (closed_) return false;
  jobs_.push_back(std::move(job));
  changed_.notify_one();
  return true;
}

std::optional<Job> JobQueue::pop() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return closed_ || !jobs_.empty(); });
  // Tested instead of closed_, so jobs queued before the close still come out first.
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<Job> JobQueue::tryPop() {
  std::lock_guard lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

std::optional<Job> JobQueue::popUntil(
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  std::unique_lock lock(mutex_);
  auto ready = [this] { return closed_ || woken_ || !jobs_.empty(); };
  if (deadline) {
    changed_.wait_until(lock, *deadline, ready);
  } else {
    changed_.wait(lock, ready);
  }
  // Cleared even when a job is returned: the wake has ended this wait, and the serving thread
  // works out its next deadline before waiting again.
  woken_ = false;
  if (jobs_.empty()) return std::nullopt;
  Job job = std::move(jobs_.front());
  jobs_.pop_front();
  return job;
}

void JobQueue::wake() {
  std::lock_guard lock(mutex_);
  woken_ = true;
  changed_.notify_one();
}

bool JobQueue::drained() {
  std::lock_guard lock(mutex_);
  return closed_ && jobs_.empty();
}

void JobQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  changed_.notify_all();
}

}  // namespace brimlow::rt::detail
