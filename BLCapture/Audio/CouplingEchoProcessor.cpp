/*
 * Runs each microphone chunk through both processors, then decides from the measured powers which
 * output is heard. processRender queues one power per chunk and feeds the canceller;
 * processCapture takes those powers off in the same order, so renders must come before their
 * captures. Within a chunk the suppressor's output is delayed, the coupling judged and the two
 * outputs mixed. Decision, delay line and fade weight carry over from call to call.
 */
#include "BLCapture/Audio/CouplingEchoProcessor.h"

#include <algorithm>
#include <utility>

namespace brimlow {

namespace {

// Renders that no capture follows (none should) are not kept beyond this.
constexpr size_t kRenderPowersKept = 100;

double meanSquare(std::span<const float> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return sum / static_cast<double>(samples.size());
}

}  // namespace

// The delay line starts with suppressorDelay zeros, and that length is what sets the delay.
CouplingEchoProcessor::CouplingEchoProcessor(std::unique_ptr<EchoProcessor> canceller,
                                             std::unique_ptr<EchoProcessor> suppressor,
                                             size_t chunk, size_t suppressorDelay)
    : canceller_(std::move(canceller)),
      suppressor_(std::move(suppressor)),
      chunk_(chunk),
      suppressorDelay_(suppressorDelay),
      cancelled_(chunk),
      suppressed_(chunk),
      suppressedLine_(suppressorDelay, 0.0f) {}

void CouplingEchoProcessor::setDelay(int32_t milliseconds) {
  canceller_->setDelay(milliseconds);
  suppressor_->setDelay(milliseconds);
}

int32_t CouplingEchoProcessor::processRender(std::span<float> samples) {
  for (size_t offset = 0; offset + chunk_ <= samples.size(); offset += chunk_) {
    std::span<float> piece = samples.subspan(offset, chunk_);
    // Measured before the canceller gets the piece, which it receives as a mutable span.
    renderPowers_.push_back(meanSquare(piece));
    if (const int32_t status = canceller_->processRender(piece); status != 0) return status;
  }
  // Drops the oldest powers, keeping the 100 newest.
  if (renderPowers_.size() > kRenderPowersKept) {
    renderPowers_.erase(renderPowers_.begin(), renderPowers_.end() - kRenderPowersKept);
  }
  return 0;
}

int32_t CouplingEchoProcessor::processCapture(std::span<const float> input,
                                              std::span<float> output) {
  const size_t count = std::min(input.size(), output.size());
  // linearOutput() therefore covers the latest call only, gathered chunk by chunk in judge.
  linear_.clear();
  int32_t result = 0;
  size_t offset = 0;
  for (; offset + chunk_ <= count; offset += chunk_) {
    const int32_t status =
        processChunk(input.subspan(offset, chunk_), output.subspan(offset, chunk_));
    // The first failure is reported, but later chunks are still processed so that the output is
    // filled.
    if (result == 0) result = status;
  }
  std::copy(input.begin() + offset, input.begin() + count, output.begin() + offset);
  return result;
}

int32_t CouplingEchoProcessor::processChunk(std::span<const float> input, std::span<float> output) {
  const int32_t status = canceller_->processCapture(input, cancelled_);
  suppressor_->processCapture(input, suppressed_);
  delaySuppressed();
  // Judging needs the canceller's linear output and delay for this chunk, and mixing needs the
  // decision, so this order must hold.
  judge(input);
  mix(output);
  return status;
}

// Puts the suppressor's newest chunk at the end of its line and leaves the chunk that lines up
// with AEC3's output in `suppressed_`.
void CouplingEchoProcessor::delaySuppressed() {
  // With a chunk of 480 and a delay of 384, the first call gives 384 zeros and the 96 oldest new
  // samples; the other 384 stay for the next call. Adding and removing one chunk each time keeps
  // the line at its delay length.
  if (suppressorDelay_ == 0) return;
  suppressedLine_.insert(suppressedLine_.end(), suppressed_.begin(), suppressed_.end());
  std::copy_n(suppressedLine_.begin(), chunk_, suppressed_.begin());
  suppressedLine_.erase(suppressedLine_.begin(), suppressedLine_.begin() + chunk_);
}

void CouplingEchoProcessor::judge(std::span<const float> input) {
  std::span<const float> linear = canceller_->linearOutput();
  linear_.insert(linear_.end(), linear.begin(), linear.end());
  EchoCoupling::Chunk chunk;
  // One power is used up per captured chunk, which keeps renders and captures in step. With none
  // queued, the chunk keeps its default render power.
  if (!renderPowers_.empty()) {
    chunk.renderPower = renderPowers_.front();
    renderPowers_.erase(renderPowers_.begin());
  }
  chunk.delayMs = canceller_->delay();
  chunk.microphonePower = meanSquare(input);
  chunk.linearPower = meanSquare(linear);
  const EchoCoupling::State before = coupling_.state();
  if (coupling_.update(chunk) != before) changes_.push_back(coupling_.state());
}

// A straight cross-fade over the chunk whenever the choice changes.
void CouplingEchoProcessor::mix(std::span<float> output) {
  // Any state but notCoupled selects the canceller, including the time before a decision.
  const float target = coupling_.state() == EchoCoupling::State::notCoupled ? 0.0f : 1.0f;
  const float from = cancellerWeight_;
  const float step = (target - from) / static_cast<float>(chunk_);
  for (size_t i = 0; i < chunk_; ++i) {
    // Counting from i + 1 brings the last sample to the target: fading from 1 to 0 over 480
    // samples starts at 479/480 and ends at 0. Without a change the step is 0 and the weight stays
    // put.
    const float weight = from + step * static_cast<float>(i + 1);
    output[i] = weight * cancelled_[i] + (1 - weight) * suppressed_[i];
  }
  cancellerWeight_ = target;
}

std::vector<EchoCoupling::State> CouplingEchoProcessor::takeCouplingChanges() {
  // Hands the list over and leaves it empty, so a change is given out once.
  return std::exchange(changes_, {});
}

}  // namespace brimlow
