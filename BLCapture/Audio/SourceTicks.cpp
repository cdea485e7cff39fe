/*
 * Runs a periodic job on the session clock, on a queue of its own or a given executor; start()
 * first stops the previous job.
 */
#include "BLCapture/Audio/SourceTicks.h"

#include <utility>

namespace brimlow {

SourceTicks::SourceTicks(std::string name, std::shared_ptr<SessionClock> clock, rt::Executor* on)
    : clock_(clock ? std::move(clock) : SessionClock::system()),
      ownQueue_(on ? nullptr : std::make_unique<rt::SerialQueue>(std::move(name))),
      on_(on ? *on : *ownQueue_) {}

void SourceTicks::start(rt::Job tick) {
  stop();
  std::lock_guard hold(lock_);
  cancel_ = clock_->every(on_, kPeriod, std::move(tick));
}

void SourceTicks::stop() {
  SessionClock::Cancel cancel;
  {
    // Held only to take the handle out: a tick may call stop() itself and would deadlock if the
    // lock were kept during the wait below.
    std::lock_guard hold(lock_);
    cancel = std::exchange(cancel_, {});
  }
  if (!cancel) return;
  cancel();
  // A tick running on the source's own thread ends before stop() returns.
  if (ownQueue_ && !ownQueue_->isCurrent()) ownQueue_->sync([] {});
}

}  // namespace brimlow
