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
  // CaptureError::audio("The file is too short.") below 960 samples.
  LoopingFileSource(const std::filesystem::path& file, double startAtSeconds,
                    Timing timing = Timing::system("helper.file"));
  // The same over samples already at 48 kHz mono.
  LoopingFileSource(std::vector<float> samples, double startAtSeconds,
                    Timing timing = Timing::system("helper.file"));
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
