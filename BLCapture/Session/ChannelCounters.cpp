#include "BLCapture/Session/ChannelCounters.h"

#include <limits>

namespace brimlow {
namespace {

int64_t saturatingAdd(int64_t total, int64_t more) {
  if (more > 0 && total > std::numeric_limits<int64_t>::max() - more) {
    return std::numeric_limits<int64_t>::max();
  }
  return total + more;
}

}  // namespace

void ChannelCounters::addChunk(int64_t samples) {
  std::lock_guard lock(mutex_);
  counts_.chunks = saturatingAdd(counts_.chunks, 1);
  counts_.samples = saturatingAdd(counts_.samples, samples);
}

void ChannelCounters::addFrame() {
  std::lock_guard lock(mutex_);
  counts_.frames = saturatingAdd(counts_.frames, 1);
}

bool ChannelCounters::addSpeech(int64_t ms, int64_t sustained) {
  std::lock_guard lock(mutex_);
  if (speechMs_ >= sustained) return false;
  speechMs_ = saturatingAdd(speechMs_, ms);
  return speechMs_ >= sustained;
}

ChannelCounters::Counts ChannelCounters::counts() const {
  std::lock_guard lock(mutex_);
  return counts_;
}

ChannelCounters::Counts ChannelCounters::take() {
  std::lock_guard lock(mutex_);
  Counts taken = counts_;
  counts_ = {};
  return taken;
}

int64_t ChannelCounters::speechMs() const {
  std::lock_guard lock(mutex_);
  return speechMs_;
}

}  // namespace brimlow
