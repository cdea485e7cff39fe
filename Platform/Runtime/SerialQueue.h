// Jobs run one at a time in the order they were posted: the serial dispatch queues. A queue has
// a thread of its own, or shares one with other queues (QueueThread). sync() hands back a job's
// result; calling it from the queue's thread would deadlock, so it aborts.
//
//   rt::SerialQueue queue("spool");
//   queue.post([] { ... });
//   size_t n = queue.sync([&] { return pending.size(); });
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/QueueThread.h"

namespace brimlow::rt {

class SerialQueue final : public Executor {
 public:
  // On a thread of its own named `name` (cut to 15 characters).
  explicit SerialQueue(std::string name);
  explicit SerialQueue(std::shared_ptr<QueueThread> thread);
  // Runs what is queued; later posts are dropped. Never from the queue's thread.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job) override;
  TimerQueue* ownTimers() override { return &thread_->timers(); }

  // Runs `fn` on the queue after what is queued and returns its result or rethrows its error.
  template <typename Fn>
  std::invoke_result_t<Fn&> sync(Fn&& fn);

 private:
  std::shared_ptr<QueueThread> thread_;
  std::mutex mutex_;  // orders posts before the closing drain
  bool closed_ = false;
};

template <typename Fn>
std::invoke_result_t<Fn&> SerialQueue::sync(Fn&& fn) {
  using Result = std::invoke_result_t<Fn&>;
  if (thread_->isCallingThread()) detail::fatal("SerialQueue::sync called from the queue's thread");
  OneShot<Result> done;
  post([&fn, done] {
    try {
      if constexpr (std::is_void_v<Result>) {
        fn();
        done.settle();
      } else {
        done.settle(fn());
      }
    } catch (...) {
      done.fail(std::current_exception());
    }
  });
  return done.wait();
}

}  // namespace brimlow::rt
