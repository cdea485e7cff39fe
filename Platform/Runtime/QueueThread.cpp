#include "Platform/Runtime/QueueThread.h"

namespace brimlow::rt {

QueueThread::QueueThread(std::string name)
    : thread_([this, name = std::move(name)] {
        detail::nameThisThread(name);
        while (auto job = jobs_.pop()) detail::runJob(*job);
      }) {}

QueueThread::~QueueThread() {
  if (isCallingThread()) detail::fatal("QueueThread destroyed from its own thread");
  jobs_.close();
  thread_.join();
}

void QueueThread::post(Job job) {
  jobs_.push(std::move(job));
}

}  // namespace brimlow::rt
