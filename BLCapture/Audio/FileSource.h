// Plays a sound file in real time as a source: every 20 ms of elapsed time it hands on the
// 960-sample blocks (48 kHz mono) that have fallen due, read and converted piece by piece,
// then silence after the end of the file until it is stopped. Each block carries the host
// time of its first sample on the playback clock; after a stall only the last second is
// played, as BlockPacer rules. The clock, and where the ticks run, are injectable.
//
//   FileSource source("call.wav");
//   source.start(onSamples);   // throws CaptureError::audio when the file cannot be opened
//   source.stop();             // no block is delivered after it returns
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "BLCapture/Audio/BlockPacer.h"
#include "BLCapture/Audio/SourceTicks.h"
#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/SessionClock.h"

namespace brimlow {

class FileSource : public AudioSource {
 public:
  static constexpr uint32_t kBlockLength = BlockPacer::kBlockSamples;

  // The clock and the tick executor as for SourceTicks.
  explicit FileSource(std::string path, std::shared_ptr<SessionClock> clock = {},
                      rt::Executor* ticksOn = nullptr);
  ~FileSource() override;

  void start(OnSamples onSamples) override;
  void stop() override;

 private:
  struct Reader;

  std::string path_;
  SourceTicks ticks_;
  std::shared_ptr<Reader> reader_;
};

}  // namespace brimlow
