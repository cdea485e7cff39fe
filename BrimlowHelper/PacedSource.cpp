#include "BrimlowHelper/PacedSource.h"

namespace brimlow {

PacedSource::PacedSource(std::unique_ptr<SourceTicker> ticker)
    : ticker_(std::move(ticker)), block_(BlockPacer::kBlockSamples) {}

void PacedSource::start(OnSamples onSamples) {
  std::lock_guard hold(lock_);
  if (started_) return;
  started_ = true;
  pacer_.emplace(ticker_->now());
  onSamples_ = std::move(onSamples);
  ticker_->startTicking([this] { tick(); });
}

void PacedSource::stop() {
  std::lock_guard hold(lock_);
  if (!started_) return;
  ticker_->stopTicking();
  started_ = false;
  pacer_.reset();
  onSamples_ = nullptr;
}

void PacedSource::tick() {
  for (const BlockPacer::Block& due : pacer_->due(ticker_->now())) {
    makeBlock(due.firstSample, block_);
    onSamples_(block_, due.hostTime);
  }
}

}  // namespace brimlow
