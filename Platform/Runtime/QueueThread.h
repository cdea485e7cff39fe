// One thread serving several serial queues: each queue keeps its own order and no two jobs run
// at once. Queues whose work arrives in step (the channels of one capture run) then run back to
// back on one warm core instead of each waking a thread of its own, whose caches the machine
// has long since reused for something else.
//
// The thread serves its queues' timers too: it sleeps until the next job or deadline, whichever
// comes first, so a timer's tick costs it one wake.
//
//   auto thread = std::make_shared<rt::QueueThread>("capture.dsp");
//   rt::SerialQueue first(thread), second(thread);
#pragma once

#include <string>
#include <thread>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/JobQueue.h"
#include "Platform/Runtime/Timer.h"

namespace brimlow::rt {

class QueueThread {
 public:
  // `name` names the thread (cut to 15 characters).
  explicit QueueThread(std::string name);
  // Runs what is queued, then joins the thread.
  ~QueueThread();
  QueueThread(const QueueThread&) = delete;
  QueueThread& operator=(const QueueThread&) = delete;

  // Jobs run in the order posted, whichever queue posted them.
  void post(Job job);
  bool isCallingThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Timers this thread fires; they post to their own executors like any others.
  TimerQueue& timers() { return timers_; }

 private:
  void serve();

  detail::JobQueue jobs_;
  TimerQueue timers_{[this] { jobs_.wake(); }};
  std::thread thread_;
};

}  // namespace brimlow::rt
