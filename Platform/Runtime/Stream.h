// An unbounded queue of values from any number of producers to one consumer. push() never
// blocks; finish() ends the stream only after the consumer has taken everything pushed before.
// Copies share one stream.
//
//   rt::Stream<Frame> frames;
//   frames.push(frame);                           // any thread
//   frames.finish();
//   while (auto frame = co_await frames.next()) use(*frame);   // or frames.nextBlocking()
#pragma once

#include <condition_variable>
#include <coroutine>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "Platform/Runtime/Executor.h"

namespace brimlow::rt {

template <typename T>
class Stream {
  struct State;

 public:
  Stream() : state_(std::make_shared<State>()) {}

  // False once the stream has been finished: the item is dropped.
  bool push(T item) const {
    std::coroutine_handle<> awaiter;
    Executor* executor = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->finished) return false;
      state_->items.push_back(std::move(item));
      awaiter = std::exchange(state_->awaiter, {});
      executor = state_->awaiterExecutor;
      state_->changed.notify_all();  // under the lock: the woken consumer may drop the stream
    }
    if (awaiter) detail::resumeLater(executor, awaiter);
    return true;
  }

  void finish() const {
    std::coroutine_handle<> awaiter;
    Executor* executor = nullptr;
    {
      std::lock_guard lock(state_->mutex);
      state_->finished = true;
      awaiter = std::exchange(state_->awaiter, {});
      executor = state_->awaiterExecutor;
      state_->changed.notify_all();  // under the lock: the woken consumer may drop the stream
    }
    if (awaiter) detail::resumeLater(executor, awaiter);
  }

  struct NextAwaiter {
    std::shared_ptr<State> state;
    bool await_ready() const {
      std::lock_guard lock(state->mutex);
      return state->hasNext();
    }
    bool await_suspend(std::coroutine_handle<> awaiter) const {
      std::lock_guard lock(state->mutex);
      if (state->hasNext()) return false;
      state->awaiter = awaiter;
      state->awaiterExecutor = currentExecutor();
      return true;
    }
    std::optional<T> await_resume() const {
      std::lock_guard lock(state->mutex);
      return state->takeNext();
    }
  };
  // The next item, or nullopt once the stream is finished and drained.
  NextAwaiter next() const { return NextAwaiter{state_}; }

  std::optional<T> nextBlocking() const {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->hasNext(); });
    return state_->takeNext();
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<T> items;
    bool finished = false;
    std::coroutine_handle<> awaiter;
    Executor* awaiterExecutor = nullptr;

    bool hasNext() const { return finished || !items.empty(); }
    std::optional<T> takeNext() {
      if (items.empty()) return std::nullopt;
      std::optional<T> item(std::move(items.front()));
      items.pop_front();
      return item;
    }
  };

  std::shared_ptr<State> state_;
};

}  // namespace brimlow::rt
