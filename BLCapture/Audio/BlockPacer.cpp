/*
 * Turns elapsed clock time into due blocks and sample counts back into times, with sent_ marking
 * how far the run has got.
 */
#include "BLCapture/Audio/BlockPacer.h"

namespace brimlow {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Whole samples in `nanos`, split so that no product can overflow however long the run.
int64_t samplesIn(uint64_t nanos) {
  // The remainder's product stays below 4.8e13; multiplying all the nanoseconds at once would pass
  // 64 bits after about four days.
  uint64_t seconds = nanos / kNanosPerSecond;
  uint64_t rest = nanos % kNanosPerSecond;
  return static_cast<int64_t>(seconds * BlockPacer::kSampleRate +
                              rest * BlockPacer::kSampleRate / kNanosPerSecond);
}

}  // namespace

std::vector<BlockPacer::Block> BlockPacer::due(uint64_t nowNanos) {
  int64_t available = nowNanos > start_ ? samplesIn(nowNanos - start_) : 0;
  int64_t blocks = (available - sent_) / kBlockSamples;
  if (blocks > kMostBlocksPerTick) {
    // After a 3 s stall from the start 150 blocks are due: 96000 samples are skipped, and the 50
    // blocks delivered begin at 2 s.
    sent_ += (blocks - kMostBlocksPerTick) * kBlockSamples;
    blocks = kMostBlocksPerTick;
  }
  std::vector<Block> out;
  // A clock reading behind sent_ can make the count negative, which as a size_t would be enormous.
  out.reserve(blocks > 0 ? static_cast<size_t>(blocks) : 0);
  for (int64_t i = 0; i < blocks; ++i) {
    out.push_back({sent_, timeOf(sent_)});
    sent_ += kBlockSamples;
  }
  return out;
}

uint64_t BlockPacer::timeOf(int64_t sample) const {
  uint64_t whole = static_cast<uint64_t>(sample);
  uint64_t seconds = whole / kSampleRate;
  uint64_t rest = whole % kSampleRate;
  return start_ + seconds * kNanosPerSecond + rest * kNanosPerSecond / kSampleRate;
}

}  // namespace brimlow
