// Lets jobs and tasks that may outlive their owner find out that it is gone. The owner holds a
// ScopedSafety; what runs later holds a copy of its flag and does nothing once the owner died.
// The answer is only reliable on the executor where the owner is destroyed.
//
//   rt::ScopedSafety safety_;                      // member, destroyed with the owner
//   queue_.post(safety_.flag().wrap([this] { flush(); }));
//   rt::SafetyFlag alive = safety_.flag();         // in a task, after each await:
//   if (!alive.isAlive()) co_return;
#pragma once

#include <atomic>
#include <memory>
#include <utility>

#include "Platform/Runtime/Executor.h"

namespace brimlow::rt {

class SafetyFlag {
 public:
  SafetyFlag() : alive_(std::make_shared<std::atomic<bool>>(true)) {}

  bool isAlive() const { return alive_->load(); }
  void setNotAlive() const { alive_->store(false); }

  // A job that runs `job` only while the flag is alive.
  Job wrap(Job job) const {
    return [alive = alive_, job = std::move(job)] {
      if (alive->load()) job();
    };
  }

 private:
  std::shared_ptr<std::atomic<bool>> alive_;
};

class ScopedSafety {
 public:
  ScopedSafety() = default;
  ~ScopedSafety() { flag_.setNotAlive(); }
  ScopedSafety(const ScopedSafety&) = delete;
  ScopedSafety& operator=(const ScopedSafety&) = delete;

  const SafetyFlag& flag() const { return flag_; }

 private:
  SafetyFlag flag_;
};

}  // namespace brimlow::rt
