#include "BrimlowHelper/PacedSource.h"

#include <chrono>

#include "Platform/Clock/Clock.h"

namespace brimlow {
namespace {

constexpr std::chrono::milliseconds kTickPeriod{20};

}  // namespace

PacedSource::Timing PacedSource::Timing::system(std::string name) {
  return Timing{Clock::hostTime, Ticker::thread(std::move(name))};
}

PacedSource::PacedSource(Timing timing) : timing_(std::move(timing)) {}

void PacedSource::start(OnSamples onSamples) {
  std::lock_guard hold(lock_);
  if (run_) return;
  run_ = std::make_shared<Run>(timing_.now(), std::move(onSamples));
  timing_.ticker->start(kTickPeriod, [this, run = run_] { tick(*run); });
}

void PacedSource::stop() {
  std::lock_guard hold(lock_);
  if (!run_) return;
  run_->stopped = true;
  timing_.ticker->stop();
  run_.reset();
}

void PacedSource::tick(Run& run) {
  for (const BlockPacer::Block& due : run.pacer.due(timing_.now())) {
    if (run.stopped) return;
    makeBlock(due.firstSample, run.block);
    run.onSamples(run.block, due.hostTime);
  }
}

}  // namespace brimlow
