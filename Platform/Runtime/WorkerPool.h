// A fixed set of threads taking jobs in turn: the global queues and detached tasks. Blocking
// platform calls get a thread of their own instead, so they never starve the pool.
//
//   rt::spawn(rt::WorkerPool::shared(), work());
#pragma once

#include <cstddef>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/JobQueue.h"

namespace brimlow::rt {

class WorkerPool final : public Executor {
 public:
  WorkerPool(size_t threadCount, const std::string& name);
  // Runs what is queued, then joins the threads.
  ~WorkerPool() override;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(Job job) override;

  static WorkerPool& shared();

 private:
  detail::JobQueue jobs_;
  std::vector<std::thread> threads_;
};

}  // namespace brimlow::rt
