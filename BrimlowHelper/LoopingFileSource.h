// Plays a sound file over and over, in 20 ms blocks paced like a device; test audio for runs
// without devices. The whole file is read at once, at 48 kHz mono.
//
//   auto mic = std::make_shared<LoopingFileSource>("call.wav", 0.0);
//   auto other = std::make_shared<LoopingFileSource>("call.wav", mic->seconds() / 2);
#pragma once

#include <filesystem>
#include <memory>
#include <vector>

#include "BrimlowHelper/PacedSource.h"

namespace brimlow {

class LoopingFileSource final : public PacedSource {
 public:
  // Throws the audio file layer's error when the file cannot be read, and
  // CaptureError::audio("The file is too short.") below 960 samples. The clock and the tick
  // executor as for PacedSource.
  LoopingFileSource(const std::filesystem::path& file, double startAtSeconds,
                    std::shared_ptr<SessionClock> clock = {}, rt::Executor* ticksOn = nullptr);
  // The same over samples already at 48 kHz mono.
  LoopingFileSource(std::vector<float> samples, double startAtSeconds,
                    std::shared_ptr<SessionClock> clock = {}, rt::Executor* ticksOn = nullptr);
  ~LoopingFileSource() override;

  int64_t sampleCount() const { return static_cast<int64_t>(samples_.size()); }
  // Where each start begins playing; a start offset beyond the file wraps around it.
  int64_t startAt() const { return startAt_; }

  static std::vector<float> readFile(const std::filesystem::path& file);

 private:
  void makeBlock(int64_t firstSample, std::span<float> block) override;

  std::vector<float> samples_;
  int64_t startAt_ = 0;
};

}  // namespace brimlow
