/*
 * Puts the platform's timers and clocks behind SessionClock. after() and every() wrap the timer
 * handle in a function that cancels it, and system() gives all callers the same clock.
 */
#include "BLCapture/Core/SessionClock.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Runtime/Timer.h"

namespace brimlow {
namespace {

SessionClock::Cancel cancelling(rt::TimerHandle timer) {
  return [timer = std::move(timer)] { timer.cancel(); };
}

class SystemClock final : public SessionClock {
 public:
  Cancel after(rt::Executor& executor, std::chrono::nanoseconds delay, rt::Job job) override {
    return cancelling(rt::after(executor, delay, std::move(job)));
  }
  Cancel every(rt::Executor& executor, std::chrono::nanoseconds interval, rt::Job job) override {
    return cancelling(rt::every(executor, interval, std::move(job)));
  }
  std::chrono::nanoseconds now() override {
    return std::chrono::nanoseconds(Clock::continuousNanos());
  }
  uint64_t hostTime() override { return Clock::hostTime(); }
};

}  // namespace

std::shared_ptr<SessionClock> SessionClock::system() {
  // Allocated and never freed, so the clock still works for code that runs while statics are being
  // destroyed.
  static auto* clock = new std::shared_ptr<SessionClock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace brimlow
