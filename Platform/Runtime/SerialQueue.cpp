#include "Platform/Runtime/SerialQueue.h"

namespace brimlow::rt {

SerialQueue::SerialQueue(std::string name)
    : SerialQueue(std::make_shared<QueueThread>(std::move(name))) {}

SerialQueue::SerialQueue(std::shared_ptr<QueueThread> thread) : thread_(std::move(thread)) {}

SerialQueue::~SerialQueue() {
  if (thread_->isCallingThread()) detail::fatal("SerialQueue destroyed from its own thread");
  OneShot<void> drained;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    // Behind every job this queue posted: once it runs, none of them is left.
    thread_->post([drained] { drained.settle(); });
  }
  drained.wait();
}

void SerialQueue::post(Job job) {
  std::lock_guard lock(mutex_);
  if (closed_) return;
  thread_->post([this, job = std::move(job)]() mutable {
    CurrentExecutorScope scope(this);
    detail::runJob(job);
  });
}

}  // namespace brimlow::rt
