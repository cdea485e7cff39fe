// A transcriber for tests that hears nothing and says nothing: every question gets the empty
// answer, so a fake overrides only what its test watches.
#pragma once

#include <span>

#include "BLCapture/Core/WordlessTranscriber.h"

namespace brimlow::testing {

class BareTranscriber : public WordlessTranscriber {
 public:
  using ChannelTranscriber::feed;
  using ChannelTranscriber::start;

  void start(int64_t, OnLine, OnVoiceLabel) override {}
  void feed(std::span<const float>, int64_t) override {}
  void endUtterance() override {}
  rt::Task<void> finish() override { co_return; }
};

}  // namespace brimlow::testing
