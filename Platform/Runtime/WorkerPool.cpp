/*
 * Each thread pops jobs from one shared queue until that is closed. It names the pool, not itself,
 * as current executor, so a task that awaits here may resume on another of the pool's threads.
 */
#include "Platform/Runtime/WorkerPool.h"

#include <algorithm>

namespace brimlow::rt {

WorkerPool::WorkerPool(size_t threadCount, const std::string& name) {
  for (size_t i = 0; i < std::max<size_t>(threadCount, 1); ++i) {
    threads_.emplace_back([this, name] {
      detail::nameThisThread(name);
      CurrentExecutorScope scope(this);
      while (auto job = jobs_.pop()) detail::runJob(*job);
    });
  }
}

WorkerPool::~WorkerPool() {
  // A thread cannot join itself.
  if (isCurrent()) detail::fatal("WorkerPool destroyed from one of its own threads");
  jobs_.close();
  for (auto& thread : threads_) thread.join();
}

void WorkerPool::post(Job job) {
  jobs_.push(std::move(job));
}

// hardware_concurrency() may return 0; the minimum of four covers that.
WorkerPool& WorkerPool::shared() {
  // Never destroyed: its jobs may still run while the process ends with _exit.
  static auto* pool =
      new WorkerPool(std::max(4u, std::thread::hardware_concurrency()), "brimlow-pool");
  return *pool;
}

}  // namespace brimlow::rt
