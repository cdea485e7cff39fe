// What a channel's source and pipeline count for the session's report and its sustained-speech
// notice, bumped from their own threads and read on the main thread. Counting in place spares
// the main loop a wake-up for every buffer and every frame.
//
//   counters.addChunk(960);                      // the source's thread
//   if (counters.addSpeech(20, 3000)) announce;  // the pipeline's queue, true exactly once
//   ChannelTally period = counters.take();       // main thread, every report
#pragma once

#include <cstdint>
#include <mutex>

#include "BLCapture/Session/SessionReport.h"

namespace brimlow {

class ChannelCounters {
 public:
  void addChunk(int64_t samples);
  void addFrame();
  // Adds speech time until the total reaches `sustained`; true only for the addition that
  // reaches it. Nothing is added after that.
  bool addSpeech(int64_t ms, int64_t sustained);

  // Chunks, samples and frames; the peak is the session's own (it follows the levels).
  ChannelTally counts() const;
  // The counts so far; the next period starts from zero. Speech time is never reset.
  ChannelTally take();
  int64_t speechMs() const;

 private:
  // One lock keeps a period's chunks and samples together; it is held for a few additions.
  mutable std::mutex mutex_;
  ChannelTally counts_;
  int64_t speechMs_ = 0;
};

}  // namespace brimlow
