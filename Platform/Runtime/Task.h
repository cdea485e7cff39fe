// A lazy coroutine that runs on the executor current when it starts and comes back to that
// executor after each await of a Task, OneShot, Stream or sleep. Its result or exception goes
// to whoever awaits it; a spawned task's escaping exception goes to the error reporter.
//
//   rt::Task<int> answer() { co_return 42; }
//   rt::Task<void> work() {
//     rt::Task<int> asking = answer();   // g++ 12: name a task, then await it
//     int a = co_await asking;
//     co_await rt::resumeOn(queue);   // the rest of the task runs on `queue`
//   }
//   rt::spawn(rt::mainLoop(), work());
//   rt::OneShot<int> a = rt::launch(queue, answer());   // co_await a, or a.wait()
//   int a = rt::blockingWait(queue, answer());   // never from `queue` itself
#pragma once

#include <coroutine>
#include <exception>
#include <optional>
#include <utility>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/OneShot.h"

namespace brimlow::rt {

template <typename T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  Executor* continuationExecutor = nullptr;
  std::exception_ptr error;
  bool detached = false;

  struct FinalAwaiter {
    bool await_ready() noexcept { return false; }
    template <typename Promise>
    std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
      PromiseBase& promise = self.promise();
      if (!promise.detached) return resumeVia(promise.continuationExecutor, promise.continuation);
      std::exception_ptr error = promise.error;
      self.destroy();
      if (error) reportEscapedError(error);
      return std::noop_coroutine();
    }
    void await_resume() noexcept {}
  };

  std::suspend_always initial_suspend() noexcept { return {}; }
  FinalAwaiter final_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { error = std::current_exception(); }
};

template <typename T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  template <typename U = T>
  void return_value(U&& result) {
    value.emplace(std::forward<U>(result));
  }
  T take() {
    if (error) std::rethrow_exception(error);
    return std::move(*value);
  }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  void return_void() noexcept {}
  void take() {
    if (error) std::rethrow_exception(error);
  }
};

}  // namespace detail

template <typename T>
class [[nodiscard]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  Task(Task&& other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      if (handle_) handle_.destroy();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  ~Task() {
    if (handle_) handle_.destroy();
  }

  explicit operator bool() const { return bool(handle_); }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return false; }
    std::coroutine_handle<> await_suspend(std::coroutine_handle<> awaiter) const noexcept {
      handle.promise().continuation = awaiter;
      handle.promise().continuationExecutor = currentExecutor();
      return handle;
    }
    T await_resume() const { return handle.promise().take(); }
  };
  // Awaits once; the frame lives as long as this Task object.
  Awaiter operator co_await() const noexcept { return Awaiter{handle_}; }

  // Hands the frame over; it then destroys itself when done (used by spawn).
  Handle release() noexcept { return std::exchange(handle_, {}); }

 private:
  friend promise_type;
  explicit Task(Handle handle) : handle_(handle) {}

  Handle handle_;
};

namespace detail {

template <typename T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(Task<T>::Handle::from_promise(*this));
}

inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(Task<void>::Handle::from_promise(*this));
}

template <typename T>
Task<void> settleWhenDone(Task<T> task, OneShot<T> shot) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await task;
      shot.settle();
    } else {
      T value = co_await task;
      shot.settle(std::move(value));
    }
  } catch (...) {
    shot.fail(std::current_exception());
  }
}

}  // namespace detail

// Starts `task` on `executor` and lets it run on its own; an escaping exception is reported.
inline void spawn(Executor& executor, Task<void> task) {
  auto handle = task.release();
  if (!handle) return;
  handle.promise().detached = true;
  executor.post([handle] { handle.resume(); });
}

// Starts `task` on `executor`; its result or exception settles the returned one-shot.
template <typename T>
OneShot<T> launch(Executor& executor, Task<T> task) {
  OneShot<T> done;
  spawn(executor, detail::settleWhenDone(std::move(task), done));
  return done;
}

// Runs `task` on `executor` and blocks the caller for its result (or exception). An idle RunLoop
// is served by the caller meanwhile. Calling it from `executor` itself would deadlock.
template <typename T>
T blockingWait(Executor& executor, Task<T> task) {
  if (executor.isCurrent()) detail::fatal("blockingWait called from the executor it waits on");
  OneShot<T> done = launch(executor, std::move(task));
  executor.serveUntil([&done] { return done.isSettled(); });
  return done.wait();
}

// `co_await rt::resumeOn(queue)` moves the rest of the task onto `queue`.
struct ResumeOn {
  Executor& executor;
  bool await_ready() const { return executor.isCurrent(); }
  void await_suspend(std::coroutine_handle<> awaiter) const {
    executor.post([awaiter] { awaiter.resume(); });
  }
  void await_resume() const noexcept {}
};
inline ResumeOn resumeOn(Executor& executor) {
  return ResumeOn{executor};
}

}  // namespace brimlow::rt
