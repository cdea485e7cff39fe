#include "BrimlowHelper/PacedSource.h"

#include <chrono>
#include <utility>

namespace brimlow {
namespace {

constexpr std::chrono::milliseconds kTickPeriod{20};

}  // namespace

PacedSource::PacedSource(std::string name, std::shared_ptr<SessionClock> clock,
                         rt::Executor* ticksOn)
    : clock_(clock ? std::move(clock) : SessionClock::system()),
      ownQueue_(ticksOn ? nullptr : std::make_unique<rt::SerialQueue>(std::move(name))),
      ticksOn_(ticksOn ? *ticksOn : *ownQueue_) {}

void PacedSource::start(OnSamples onSamples) {
  std::lock_guard hold(lock_);
  if (run_) return;
  run_ = std::make_shared<Run>(clock_->hostTime(), std::move(onSamples));
  cancelTicks_ = clock_->every(ticksOn_, kTickPeriod, [this, run = run_] { tick(*run); });
}

void PacedSource::stop() {
  std::lock_guard hold(lock_);
  if (!run_) return;
  run_->stopped = true;
  std::exchange(cancelTicks_, {})();
  // A tick running on the source's own thread ends before stop() returns.
  if (ownQueue_ && !ownQueue_->isCurrent()) ownQueue_->sync([] {});
  run_.reset();
}

void PacedSource::tick(Run& run) {
  for (const BlockPacer::Block& due : run.pacer.due(clock_->hostTime())) {
    if (run.stopped) return;
    makeBlock(due.firstSample, run.block);
    run.onSamples(run.block, due.hostTime);
  }
}

}  // namespace brimlow
