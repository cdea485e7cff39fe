// Catches a method called from the wrong executor or thread. Bound to the executor given, or
// to wherever it is first checked (the executor, or the thread when none serves it).
// BRIMLOW_CHECK_RUNS_ON aborts on a miss in debug and sanitizer builds and costs nothing in
// release builds, where it compiles to no code.
//
//   class CaptureSession { rt::RunChecker onMain_ = rt::RunChecker::onLoop(main_); ... };
//   void CaptureSession::pause() { BRIMLOW_CHECK_RUNS_ON(onMain_); ... }
#pragma once

#include <mutex>
#include <thread>

#include "Platform/Runtime/Executor.h"

namespace brimlow::rt {

class RunChecker {
 public:
  RunChecker() = default;
  explicit RunChecker(const Executor& executor) : executor_(&executor), bound_(true) {}
  // Bound to `loop`'s jobs and to the calling thread outside any executor: the thread that makes
  // an object of a run loop serves that loop (the main thread; a test driving a loop of its own)
  // and may call it in between the loop's jobs.
  static RunChecker onLoop(const Executor& loop) {
    return RunChecker(loop, std::this_thread::get_id());
  }

  // Binds on the first call if unbound.
  bool isCurrent() const;
  // The next check binds again, for an object handed over to another executor.
  void detach();

 private:
  RunChecker(const Executor& loop, std::thread::id thread)
      : executor_(&loop), thread_(thread), bound_(true), loopThread_(true) {}

  mutable std::mutex mutex_;
  mutable const Executor* executor_ = nullptr;
  mutable std::thread::id thread_;
  mutable bool bound_ = false;
  const bool loopThread_ = false;
};

namespace detail {
[[noreturn]] void runCheckFailed(const char* file, int line);
}

}  // namespace brimlow::rt

#if !defined(NDEBUG) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define BRIMLOW_RUN_CHECKS 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define BRIMLOW_RUN_CHECKS 1
#endif
#endif

#ifdef BRIMLOW_RUN_CHECKS
#define BRIMLOW_CHECK_RUNS_ON(checker) \
  ((checker).isCurrent() ? void() : ::brimlow::rt::detail::runCheckFailed(__FILE__, __LINE__))
#else
#define BRIMLOW_CHECK_RUNS_ON(checker) ((void)sizeof(checker))
#endif
