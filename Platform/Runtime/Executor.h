// Where work runs. Every queue, loop and pool of the runtime is an Executor, and tasks remember
// the one they run on so they come back to it after each await.
//
//   queue.post([] { ... });
//   if (queue.isCurrent()) ...
#pragma once

#include <coroutine>
#include <exception>
#include <functional>
#include <string_view>

namespace brimlow::rt {

using Job = std::function<void()>;
class TimerQueue;

class Executor {
 public:
  virtual ~Executor() = default;

  // Runs `job` later on this executor; never runs it in place.
  virtual void post(Job job) = 0;

  // Lets a thread that blocks on this executor's work serve it itself until `done()` holds.
  // Only an idle RunLoop accepts; others answer false and the caller just waits.
  virtual bool serveUntil(const std::function<bool()>& done);

  // Timers this executor's own thread serves, so a tick costs one wake instead of the shared
  // timer thread's and then this one's; nullptr (the default) sends timers to the shared thread.
  virtual TimerQueue* ownTimers() { return nullptr; }

  bool isCurrent() const;
};

// The executor serving the calling thread, or nullptr on a thread no executor serves.
Executor* currentExecutor();

// Marks the calling thread as serving `executor` for the scope's lifetime.
class CurrentExecutorScope {
 public:
  explicit CurrentExecutorScope(Executor* executor);
  ~CurrentExecutorScope();
  CurrentExecutorScope(const CurrentExecutorScope&) = delete;
  CurrentExecutorScope& operator=(const CurrentExecutorScope&) = delete;

 private:
  Executor* previous_;
};

// Exceptions that escape a job or a spawned task end up here: never swallowed. The default
// writes the error to stderr and aborts; tests install their own. Returns the previous one.
using ErrorReporter = std::function<void(std::exception_ptr)>;
ErrorReporter setErrorReporter(ErrorReporter reporter);
void reportEscapedError(std::exception_ptr error);

namespace detail {
// Resumes a suspended awaiter on the executor it awaited from (in place if it had none).
inline void resumeLater(Executor* executor, std::coroutine_handle<> awaiter) {
  if (executor == nullptr) return awaiter.resume();
  executor->post([awaiter] { awaiter.resume(); });
}
// From inside await_suspend: symmetric transfer when already on the executor.
inline std::coroutine_handle<> resumeVia(Executor* executor, std::coroutine_handle<> awaiter) {
  if (executor == nullptr || executor->isCurrent()) return awaiter;
  executor->post([awaiter] { awaiter.resume(); });
  return std::noop_coroutine();
}
void runJob(Job& job) noexcept;
void nameThisThread(std::string_view name);
[[noreturn]] void fatal(const char* what);
}  // namespace detail

}  // namespace brimlow::rt
