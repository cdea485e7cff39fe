#include "BLCapture/Core/SessionClock.h"

#include "Platform/Clock/Clock.h"
#include "Platform/Runtime/Timer.h"

namespace brimlow {
namespace {

class SystemClock final : public SessionClock {
 public:
  Cancel after(rt::Executor& executor, std::chrono::nanoseconds delay, rt::Job job) override {
    rt::TimerHandle timer = rt::after(executor, delay, std::move(job));
    return [timer] { timer.cancel(); };
  }
  std::chrono::nanoseconds now() override {
    return std::chrono::nanoseconds(Clock::continuousNanos());
  }
};

}  // namespace

std::shared_ptr<SessionClock> SessionClock::system() {
  static auto* clock = new std::shared_ptr<SessionClock>(std::make_shared<SystemClock>());
  return *clock;
}

}  // namespace brimlow
