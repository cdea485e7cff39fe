/*
 * Compares the caller with a binding of executor and thread, made by the first check if there is
 * none yet; the mutex keeps concurrent first checks from binding twice.
 */
#include "Platform/Runtime/RunChecker.h"

#include <cstdio>

namespace brimlow::rt {

bool RunChecker::isCurrent() const {
  std::lock_guard lock(mutex_);
  const Executor* current = currentExecutor();
  if (!bound_) {
    bound_ = true;
    executor_ = current;
    thread_ = std::this_thread::get_id();
  }
  if (loopThread_ && current == nullptr) return thread_ == std::this_thread::get_id();
  // With an executor bound the thread is ignored, so a job passes on whichever thread serves that
  // executor.
  if (executor_ != nullptr) return executor_ == current;
  return thread_ == std::this_thread::get_id();
}

void RunChecker::detach() {
  std::lock_guard lock(mutex_);
  bound_ = false;
}

namespace detail {

void runCheckFailed(const char* file, int line) {
  char what[512];
  std::snprintf(what, sizeof what, "%s:%d: called off the executor it must run on", file, line);
  fatal(what);
}

}  // namespace detail
}  // namespace brimlow::rt
