/*
 * Runs the shared tick loop for the test sources: each start makes a fresh Run, and ticks turn
 * elapsed host time into blocks for its callback.
 */
#include "BrimlowHelper/PacedSource.h"

#include <utility>

namespace brimlow {

PacedSource::PacedSource(std::string name, std::shared_ptr<SessionClock> clock,
                         rt::Executor* ticksOn)
    : ticks_(std::move(name), std::move(clock), ticksOn) {}

void PacedSource::start(OnSamples onSamples) {
  std::lock_guard hold(lock_);
  if (run_) return;
  run_ = std::make_shared<Run>(ticks_.clock().hostTime(), std::move(onSamples));
  ticks_.start([this, run = run_] { tick(*run); });
}

void PacedSource::stop() {
  std::lock_guard hold(lock_);
  if (!run_) return;
  // Set before the ticker stops, so a tick with several blocks still due quits before the next
  // one.
  run_->stopped = true;
  ticks_.stop();
  run_.reset();
}

void PacedSource::tick(Run& run) {
  for (const BlockPacer::Block& due : run.pacer.due(ticks_.clock().hostTime())) {
    if (run.stopped) return;
    makeBlock(due.firstSample, run.block);
    run.onSamples(run.block, due.hostTime);
  }
}

}  // namespace brimlow
