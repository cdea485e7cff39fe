/*
 * Calls a function periodically from a dedicated thread, sleeping until deadlines on the steady
 * clock. start() ends any earlier run and gives the new thread a State of its own, so an old
 * thread cannot mistake the new run's stop flag for its own. stop() takes the thread and its State
 * out under the lock, raises the flag, wakes the sleeper and waits for it to finish.
 */
#include "BLCapture/Audio/Ticker.h"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace brimlow {

namespace {

class ThreadTicker : public Ticker {
 public:
  explicit ThreadTicker(std::string name) : name_(std::move(name)) {}
  ~ThreadTicker() override { stop(); }

  void start(std::chrono::nanoseconds period, std::function<void()> tick) override {
    stop();
    std::lock_guard lock(threadMutex_);
    state_ = std::make_shared<State>();
    thread_ = std::thread(run, state_, name_, period, std::move(tick));
  }

  void stop() override {
    std::thread thread;
    std::shared_ptr<State> state;
    {
      std::lock_guard lock(threadMutex_);
      thread = std::move(thread_);
      state = std::move(state_);
    }
    if (!thread.joinable()) return;
    {
      std::lock_guard lock(state->mutex);
      state->stopping = true;
    }
    state->wake.notify_all();
    // Stopped from its own tick: the thread ends when the tick returns, touching only what
    // it owns.
    if (thread.get_id() == std::this_thread::get_id()) {
      thread.detach();
    } else {
      thread.join();
    }
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable wake;
    bool stopping = false;
  };

  static void run(std::shared_ptr<State> state, std::string name, std::chrono::nanoseconds period,
                  std::function<void()> tick) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(state->mutex);
        // True means stopping, even if the flag was raised before the wait began; false means the
        // deadline has come and a tick is due.
        if (state->wake.wait_until(lock, deadline, [&] { return state->stopping; })) return;
      }
      tick();
      // Late ticks are made up, not skipped: with a 20 ms period, a first tick lasting 50 ms is
      // followed at once by those due at 20 and 40 ms.
      deadline += period;
    }
  }

  const std::string name_;
  std::mutex threadMutex_;
  std::shared_ptr<State> state_;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Ticker> Ticker::thread(std::string name) {
  return std::make_unique<ThreadTicker>(std::move(name));
}

}  // namespace brimlow
