/*
 * Tracks for each thread which executor is serving it, and routes exceptions that escape a job to
 * one process-wide reporter. A scope sets the thread's executor and restores the former one on
 * exit, so scopes nest. runJob catches whatever a job throws and hands it to the reporter.
 */
#include "Platform/Runtime/Executor.h"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>

namespace brimlow::rt {
namespace {

thread_local Executor* tCurrent = nullptr;

std::mutex& reporterMutex() {
  static std::mutex mutex;
  return mutex;
}

void reportToStderrAndAbort(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brimlow: uncaught exception in a job or task: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "brimlow: uncaught non-standard exception in a job or task\n");
  }
  std::abort();
}

ErrorReporter& reporter() {
  static ErrorReporter current = reportToStderrAndAbort;
  return current;
}

}  // namespace

bool Executor::serveUntil(const std::function<bool()>&) {
  return false;
}

bool Executor::isCurrent() const {
  return tCurrent == this;
}

Executor* currentExecutor() {
  return tCurrent;
}

CurrentExecutorScope::CurrentExecutorScope(Executor* executor) : previous_(tCurrent) {
  tCurrent = executor;
}

CurrentExecutorScope::~CurrentExecutorScope() {
  tCurrent = previous_;
}

ErrorReporter setErrorReporter(ErrorReporter next) {
  std::lock_guard lock(reporterMutex());
  std::swap(reporter(), next);
  return next;
}

void reportEscapedError(std::exception_ptr error) {
  // The reporter is copied out and called unlocked, so one that itself calls setErrorReporter does
  // not deadlock on the mutex.
  ErrorReporter report;
  {
    std::lock_guard lock(reporterMutex());
    report = reporter();
  }
  report(error);
}

namespace detail {

void runJob(Job& job) noexcept {
  try {
    job();
  } catch (...) {
    reportEscapedError(std::current_exception());
  }
}

void nameThisThread(std::string_view name) {
  // Linux allows 16 bytes with the terminating null and rejects a longer name outright, so the
  // name is cut rather than left unset.
  std::string shortName(name.substr(0, 15));
  pthread_setname_np(pthread_self(), shortName.c_str());
}

void fatal(const char* what) {
  std::fprintf(stderr, "brimlow: %s\n", what);
  std::abort();
}

}  // namespace detail
}  // namespace brimlow::rt
