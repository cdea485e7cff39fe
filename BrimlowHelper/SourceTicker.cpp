#include "BrimlowHelper/SourceTicker.h"

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "Platform/Clock/Clock.h"

namespace brimlow {
namespace {

using std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::milliseconds(20);

// One thread per start, ticking at absolute deadlines so that the ticks do not drift.
class ThreadTicker final : public SourceTicker {
 public:
  explicit ThreadTicker(std::string name) : name_(std::move(name)) {
    name_.resize(std::min<size_t>(name_.size(), 15));
  }
  ~ThreadTicker() override { stopTicking(); }

  uint64_t now() override { return Clock::hostTime(); }

  void startTicking(std::function<void()> tick) override {
    stopping_ = false;
    thread_ = std::thread([this, tick = std::move(tick)] { run(tick); });
  }

  void stopTicking() override {
    if (!thread_.joinable()) return;
    {
      std::lock_guard hold(lock_);
      stopping_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  void run(const std::function<void()>& tick) {
    pthread_setname_np(pthread_self(), name_.c_str());
    auto deadline = steady_clock::now();
    std::unique_lock hold(lock_);
    while (!wake_.wait_until(hold, deadline, [this] { return stopping_; })) {
      hold.unlock();
      tick();
      hold.lock();
      deadline += kPeriod;
      // After a stall, tick again at once but do not make up the missed ticks one by one.
      deadline = std::max(deadline, steady_clock::now() - kPeriod);
    }
  }

  std::string name_;
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace

std::unique_ptr<SourceTicker> SourceTicker::everyTwentyMs(std::string name) {
  return std::make_unique<ThreadTicker>(std::move(name));
}

}  // namespace brimlow
