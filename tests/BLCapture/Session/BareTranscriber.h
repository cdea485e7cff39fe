// A transcriber for tests that hears nothing and says nothing: every question gets the empty
// answer, so a fake overrides only what its test watches.
#pragma once

#include <optional>
#include <span>
#include <string>

#include "BLCapture/Core/ChannelTranscriber.h"

namespace brimlow::testing {

class BareTranscriber : public ChannelTranscriber {
 public:
  using ChannelTranscriber::feed;
  using ChannelTranscriber::start;

  void start(int64_t, OnLine, OnVoiceLabel) override {}
  void feed(std::span<const float>, int64_t) override {}
  void endUtterance() override {}
  rt::Task<void> finish() override { co_return; }
  std::string wordsSoFar() override { return ""; }
  bool givesWordsSoFar() override { return false; }
  void setOnWords(OnWords) override {}
  bool labelsVoices() override { return false; }
  std::optional<std::string> speakerNow() override { return std::nullopt; }
  void speechResumed(int64_t) override {}
  void quiet(int64_t) override {}
  std::optional<HeardVoice> heardVoice() override { return std::nullopt; }
  std::string wordsSince(int64_t) override { return ""; }
  bool judgedYet() override { return true; }
};

}  // namespace brimlow::testing
