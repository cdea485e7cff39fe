// The locked FIFO behind RunLoop, SerialQueue and WorkerPool: threads block in pop() until a
// job arrives or the queue is closed and drained.
//
//   queue.push(job);          // false once closed
//   while (auto job = queue.pop()) detail::runJob(*job);
#pragma once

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
  // Later pushes are refused; what is queued is still handed out.
  void close();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<Job> jobs_;
  bool closed_ = false;
};

}  // namespace brimlow::rt::detail
