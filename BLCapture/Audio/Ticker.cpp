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
    stopping_ = false;
    thread_ = std::thread([this, period, tick = std::move(tick)] { run(period, tick); });
  }

  void stop() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run(std::chrono::nanoseconds period, const std::function<void()>& tick) {
    pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
    auto deadline = std::chrono::steady_clock::now();
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        if (wake_.wait_until(lock, deadline, [this] { return stopping_; })) return;
      }
      tick();
      deadline += period;
    }
  }

  std::string name_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<Ticker> Ticker::thread(std::string name) {
  return std::make_unique<ThreadTicker>(std::move(name));
}

}  // namespace brimlow
