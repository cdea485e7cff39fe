/*
 * Cuts interleaved float pieces of varying length into blocks of blockFrames_ frames and passes
 * each to a callback with the time of its first frame. add() first checks that a piece continues
 * the held frames, then passes whole blocks straight through and collects the rest in held_. There
 * is no lock, so calls must not overlap.
 */
#include "Platform/Pulse/BlockGatherer.h"

#include <algorithm>
#include <cstdlib>

namespace brimlow {

BlockGatherer::BlockGatherer(uint32_t sampleRate, uint32_t channels, uint32_t blockFrames)
    : rate_(std::max<uint32_t>(sampleRate, 1)),
      channels_(std::max<uint32_t>(channels, 1)),
      blockFrames_(std::max<uint32_t>(blockFrames, 1)) {
  held_.reserve(size_t(blockFrames_) * channels_);
}

uint64_t BlockGatherer::after(uint64_t start, uint64_t frames) const {
  if (start == 0) return 0;
  // At 48000 Hz, 480 frames give 480 * 1,000,000,000 / 48000 = 10,000,000 ns.
  return start + frames * 1'000'000'000ull / rate_;
}

void BlockGatherer::add(std::span<const float> interleaved, uint64_t hostTime,
                        const OnBlock& onBlock) {
  if (!held_.empty()) {
    const uint64_t expected = after(heldTime_, heldFrames());
    const bool continues =
        hostTime == 0 ? expected == 0
                      : expected != 0 && std::llabs(int64_t(hostTime - expected)) <= kLargestSeam;
    if (!continues) flush(onBlock);
  }
  const size_t frames = interleaved.size() / channels_;
  size_t taken = 0;
  while (taken < frames) {
    // The cap at framesWanted() lets held_ reach a full block but not pass it.
    const size_t count = std::min<size_t>(frames - taken, framesWanted());
    std::span<const float> part = interleaved.subspan(taken * channels_, count * channels_);
    if (held_.empty()) heldTime_ = after(hostTime, taken);
    taken += count;
    if (held_.empty() && count == blockFrames_) {
      onBlock(part, heldTime_);  // a whole block inside the piece goes on without a copy
      continue;
    }
    held_.insert(held_.end(), part.begin(), part.end());
    if (heldFrames() == blockFrames_) flush(onBlock);
  }
}

void BlockGatherer::flush(const OnBlock& onBlock) {
  if (held_.empty()) return;
  onBlock(held_, heldTime_);
  held_.clear();
}

void BlockGatherer::reset() {
  held_.clear();
  heldTime_ = 0;
}

}  // namespace brimlow
