/*
 * Adds up one channel's counts under a lock, so a period taken on one thread never splits a chunk
 * from its samples.
 */
#include "BLCapture/Session/ChannelCounters.h"

#include <utility>

namespace brimlow {

void ChannelCounters::addChunk(int64_t samples) {
  std::lock_guard lock(mutex_);
  counts_.chunks += 1;
  counts_.samples += samples;
}

void ChannelCounters::addFrame() {
  std::lock_guard lock(mutex_);
  counts_.frames += 1;
}

bool ChannelCounters::addSpeech(int64_t ms, int64_t sustained) {
  std::lock_guard lock(mutex_);
  // At 2990 of 3000 ms, adding 20 gives 3010 and true; the next call stops here with false.
  if (speechMs_ >= sustained) return false;
  speechMs_ += ms;
  return speechMs_ >= sustained;
}

ChannelTally ChannelCounters::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

ChannelTally ChannelCounters::take() {
  std::lock_guard lock(mutex_);
  return std::exchange(counts_, {});
}

int64_t ChannelCounters::speechMs() const {
  std::lock_guard lock(mutex_);
  return speechMs_;
}

}  // namespace brimlow
