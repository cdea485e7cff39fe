// The answers of a transcriber that reports no words so far and judges no voices, written once
// for every transcriber that only hands its audio on or only makes lines: such a transcriber
// overrides start, feed, endUtterance and finish, and whatever else it really does.
//
//   class Relay final : public WordlessTranscriber {
//     void start(int64_t channel, OnLine onLine, OnVoiceLabel onVoiceLabel) override;
//     void feed(std::span<const float> samples, int64_t t) override;
//     void endUtterance() override;
//     rt::Task<void> finish() override;
//   };
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BLCapture/Core/ChannelTranscriber.h"

namespace brimlow {

class WordlessTranscriber : public ChannelTranscriber {
 public:
  std::string wordsSoFar() override { return {}; }
  bool givesWordsSoFar() override { return false; }
  void setOnWords(OnWords) override {}
  bool labelsVoices() override { return false; }
  std::optional<std::string> speakerNow() override { return std::nullopt; }
  void speechResumed(int64_t) override {}
  void quiet(int64_t) override {}
  std::optional<HeardVoice> heardVoice() override { return std::nullopt; }
  std::string wordsSince(int64_t) override { return {}; }
  bool judgedYet() override { return true; }
};

}  // namespace brimlow
