// A result that arrives once, from whichever side is first: the producer, a time-out or a
// cancel. Later attempts lose and say so, so a race between them is settled exactly once.
// Copies share one state; the awaiter resumes on the executor it awaited from.
//
//   rt::OneShot<int> shot;
//   device.onReady([shot](int id) { shot.settle(id); });
//   shot.settleAfter(2s, -1);          // time-out: settles with -1 unless the device was first
//   int id = co_await shot;            // or shot.wait() / shot.waitFor(d) on a plain thread
#pragma once

#include <chrono>
#include <condition_variable>
#include <coroutine>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Timer.h"

namespace brimlow::rt {

// What a cancelled one-shot or sleep throws at its awaiter.
struct Cancelled : std::runtime_error {
  Cancelled() : std::runtime_error("cancelled") {}
};

template <typename T = void>
class OneShot {
  struct State;

 public:
  using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

  OneShot() : state_(std::make_shared<State>()) {}

  // Each returns whether it settled the shot (false: someone else was first).
  bool settle(Value value) const { return finish(std::move(value), nullptr); }
  bool settle() const requires std::is_void_v<T> { return finish(Value{}, nullptr); }
  bool fail(std::exception_ptr error) const { return finish(std::nullopt, std::move(error)); }
  bool cancel() const { return fail(std::make_exception_ptr(Cancelled())); }

  // Arms a time-out that settles with `value` unless another side is first; settling first
  // cancels it.
  void settleAfter(std::chrono::nanoseconds delay, Value value) const {
    auto deadline = TimerQueue::Clock::now() + delay;
    auto timer = TimerQueue::shared().schedule(
        nullptr, deadline, {}, [shot = *this, value]() mutable { shot.settle(std::move(value)); });
    std::lock_guard lock(state_->mutex);
    if (state_->settled) return timer.cancel();
    state_->timeout = std::move(timer);
  }

  bool isSettled() const {
    std::lock_guard lock(state_->mutex);
    return state_->settled;
  }

  // Blocks until settled; returns the value or throws the error. One consumer takes the value.
  T wait() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->settled; });
    lock.unlock();
    return state_->take();
  }

  // Blocks up to `timeout`; true once settled (then wait() returns at once).
  bool waitFor(std::chrono::nanoseconds timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->changed.wait_for(lock, timeout, [this] { return state_->settled; });
  }

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() const {
      std::lock_guard lock(state->mutex);
      return state->settled;
    }
    bool await_suspend(std::coroutine_handle<> awaiter) const {
      std::lock_guard lock(state->mutex);
      if (state->settled) return false;
      state->awaiter = awaiter;
      state->awaiterExecutor = currentExecutor();
      return true;
    }
    T await_resume() const { return state->take(); }
  };
  Awaiter operator co_await() const { return Awaiter{state_}; }

 private:
  bool finish(std::optional<Value> value, std::exception_ptr error) const {
    std::coroutine_handle<> awaiter;
    Executor* executor = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->settled) return false;
      state_->settled = true;
      state_->value = std::move(value);
      state_->error = std::move(error);
      awaiter = std::exchange(state_->awaiter, {});
      executor = state_->awaiterExecutor;
      state_->timeout.cancel();  // frees the timer's copy of this shot
      // Under the lock: a woken waiter may destroy the last copy of the shot right away.
      state_->changed.notify_all();
    }
    if (awaiter) detail::resumeLater(executor, awaiter);
    return true;
  }

  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    bool settled = false;
    std::optional<Value> value;
    std::exception_ptr error;
    std::coroutine_handle<> awaiter;
    Executor* awaiterExecutor = nullptr;
    TimerHandle timeout;

    T take() {
      std::lock_guard lock(mutex);
      if (error) std::rethrow_exception(error);
      if constexpr (!std::is_void_v<T>) return std::move(*value);
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace brimlow::rt
