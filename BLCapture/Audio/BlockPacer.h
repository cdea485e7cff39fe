// Paces 960-sample blocks of 48 kHz audio against a clock, as a device would deliver them:
// at each tick, every block that has fallen due since the start, each stamped with the time of
// its first sample on the timeline that began at the start (never the moment of the tick, so
// a late tick keeps the timeline true). The file and test sources all pace by it.
//
//   BlockPacer pacer(now());
//   for (auto block : pacer.due(now())) deliver(make(block.firstSample), block.hostTime);
//
// After a long stall (a suspended machine) only the last second is delivered; the older
// blocks are skipped, as a device drops what nobody read: a burst of every missed block would
// flood the pipeline and the transcriber with audio long past, while the host times already
// show the gap.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace brimlow {

class BlockPacer {
 public:
  static constexpr int64_t kBlockSamples = 960;
  static constexpr int64_t kSampleRate = 48000;
  static constexpr int64_t kMostBlocksPerTick = 50;

  struct Block {
    int64_t firstSample = 0;  // counted from the start
    uint64_t hostTime = 0;    // clock nanoseconds of the first sample
    bool operator==(const Block&) const = default;
  };

  explicit BlockPacer(uint64_t startNanos) : start_(startNanos) {}

  // The blocks due by `nowNanos` that were not handed out yet, oldest first.
  std::vector<Block> due(uint64_t nowNanos);

  // Samples handed out or skipped so far.
  int64_t sent() const { return sent_; }

 private:
  uint64_t timeOf(int64_t sample) const;

  uint64_t start_;
  int64_t sent_ = 0;
};

}  // namespace brimlow
