// Catches a method called from the wrong executor or thread. Bound to the executor given, or
// to wherever it is first checked (the executor, or the thread when none serves it).
// BRIMLOW_CHECK_RUNS_ON aborts on a miss in debug and sanitizer builds and costs nothing in
// release builds.
//
//   class Spool { rt::RunChecker onQueue_{queue_}; ... };
//   void Spool::append(...) { BRIMLOW_CHECK_RUNS_ON(onQueue_); ... }
#pragma once

#include <mutex>
#include <thread>

#include "Platform/Runtime/Executor.h"

namespace brimlow::rt {

class RunChecker {
 public:
  RunChecker() = default;
  explicit RunChecker(const Executor& executor) : executor_(&executor), bound_(true) {}

  // Binds on the first call if unbound.
  bool isCurrent() const;
  // The next check binds again, for an object handed over to another executor.
  void detach();

 private:
  mutable std::mutex mutex_;
  mutable const Executor* executor_ = nullptr;
  mutable std::thread::id thread_;
  mutable bool bound_ = false;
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
