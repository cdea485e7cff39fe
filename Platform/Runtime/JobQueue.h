// The locked FIFO behind RunLoop, SerialQueue and WorkerPool: threads block in pop() until a
// job arrives or the queue is closed and drained. A thread that also serves timers waits in
// popUntil() for a job or its next deadline, and is woken to re-plan when an earlier one comes.
//
//   queue.push(job);          // false once closed
//   while (auto job = queue.pop()) detail::runJob(*job);
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

#include "Platform/Runtime/Executor.h"

namespace brimlow::rt::detail {

class JobQueue {
 public:
  bool push(Job job);
  // Waits for a job; nullopt once closed and empty.
  std::optional<Job> pop();
  std::optional<Job> tryPop();
  // Waits for a job until `deadline` (none: no limit) or a wake(); nullopt then, and at once
  // when closed and empty.
  std::optional<Job> popUntil(std::optional<std::chrono::steady_clock::time_point> deadline);
  // Ends the current or next popUntil() early; a wake is never lost.
  void wake();
  bool drained();
  // Later pushes are refused; what is queued is still handed out.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool closed_ = false;
  bool woken_ = false;
};

}  // namespace brimlow::rt::detail
