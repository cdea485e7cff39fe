// Plays a sound file in real time as a source: every 20 ms of elapsed time it hands on the
// 960-sample blocks (48 kHz mono) that have fallen due, read and converted piece by piece,
// then silence after the end of the file until it is stopped. Each block carries the host
// time of its first sample on the playback clock. The clock and the ticker are injectable.
//
//   FileSource source("call.wav");
//   source.start(onSamples);   // throws CaptureError::audio when the file cannot be opened
//   source.stop();             // no block is delivered after it returns
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "BLCapture/Audio/Ticker.h"
#include "BLCapture/Core/AudioSource.h"

namespace brimlow {

class FileSource : public AudioSource {
 public:
  static constexpr uint32_t kBlockLength = 960;

  struct Timing {
    // CLOCK_MONOTONIC nanoseconds.
    std::function<uint64_t()> now;
    std::function<std::unique_ptr<Ticker>()> makeTicker;

    static Timing system();
  };

  explicit FileSource(std::string path, Timing timing = Timing::system());
  ~FileSource() override;

  void start(OnSamples onSamples) override;
  void stop() override;

 private:
  struct Reader;

  std::string path_;
  Timing timing_;
  std::unique_ptr<Ticker> ticker_;
  std::shared_ptr<Reader> reader_;
};

}  // namespace brimlow
