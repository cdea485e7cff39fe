#include "Platform/Runtime/SerialQueue.h"

namespace brimlow::rt {

SerialQueue::SerialQueue(std::string name)
    : thread_([this, name = std::move(name)] {
        detail::nameThisThread(name);
        CurrentExecutorScope scope(this);
        while (auto job = jobs_.pop()) detail::runJob(*job);
      }) {}

SerialQueue::~SerialQueue() {
  if (isCurrent()) detail::fatal("SerialQueue destroyed from its own thread");
  jobs_.close();
  thread_.join();
}

void SerialQueue::post(Job job) {
  jobs_.push(std::move(job));
}

}  // namespace brimlow::rt
