#include "Platform/Runtime/QueueThread.h"

namespace brimlow::rt {

QueueThread::QueueThread(std::string name)
    : thread_([this, name = std::move(name)] {
        detail::nameThisThread(name);
        serve();
      }) {}

// Due timers post to the queues this thread serves, so their ticks run in the wake that fired
// them.
void QueueThread::serve() {
  for (;;) {
    auto next = timers_.fireDue(TimerQueue::Clock::now());
    if (auto job = jobs_.popUntil(next)) {
      detail::runJob(*job);
    } else if (jobs_.drained()) {
      return;
    }
  }
}

QueueThread::~QueueThread() {
  if (isCallingThread()) detail::fatal("QueueThread destroyed from its own thread");
  jobs_.close();
  thread_.join();
}

void QueueThread::post(Job job) {
  jobs_.push(std::move(job));
}

}  // namespace brimlow::rt
