// One thread running jobs in the order they were posted: the serial dispatch queues. sync()
// hands back a job's result; calling it from the queue itself would deadlock, so it aborts.
//
//   rt::SerialQueue queue("spool");
//   queue.post([] { ... });
//   size_t n = queue.sync([&] { return pending.size(); });
#pragma once

#include <exception>
#include <string>
#include <thread>
#include <type_traits>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/JobQueue.h"
#include "Platform/Runtime/OneShot.h"

namespace brimlow::rt {

class SerialQueue final : public Executor {
 public:
  // `name` names the thread (cut to 15 characters).
  explicit SerialQueue(std::string name);
  // Runs what is queued, then joins the thread.
  ~SerialQueue() override;
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  void post(Job job) override;

  // Runs `fn` on the queue after what is queued and returns its result or rethrows its error.
  template <typename Fn>
  std::invoke_result_t<Fn&> sync(Fn&& fn);

 private:
  detail::JobQueue jobs_;
  std::thread thread_;
};

template <typename Fn>
std::invoke_result_t<Fn&> SerialQueue::sync(Fn&& fn) {
  using Result = std::invoke_result_t<Fn&>;
  if (isCurrent()) detail::fatal("SerialQueue::sync called from the queue itself");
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
