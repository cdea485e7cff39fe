// A channel transcriber for runs where the shell transcribes: it sends every gate frame it is
// fed, brought down to 16 kHz and with the gate's speech flag, as a relay packet, and marks
// each utterance end, pause and finish with a relay-finish packet. It makes no lines itself;
// every other question gets a constant answer.
//
//   auto relay = std::make_shared<RelayTranscriber>(out);
//   relay->start(1, onLine);                 // the callbacks are not kept
//   relay->feed(frame, 400, /*speech=*/true); // relay packet: channel 1, t 400, ~320 samples
//   relay->endUtterance();                   // relay-finish packet for channel 1
//
// Feeding comes from the pipeline's queue, finish from the main thread; the lock keeps the
// converter to one caller at a time and is never held while a packet is written.
#pragma once

#include <cstdint>
#include <mutex>

#include "BLCapture/Audio/Downsampler.h"
#include "BLCapture/Core/WordlessTranscriber.h"
#include "BrimlowHelper/WireOut.h"

namespace brimlow {

class RelayTranscriber final : public WordlessTranscriber {
 public:
  explicit RelayTranscriber(WireOut& out);

  using ChannelTranscriber::start;
  void start(int64_t channel, OnLine onLine, OnVoiceLabel onVoiceLabel) override;
  // A frame without a verdict counts as speech.
  void feed(std::span<const float> samples, int64_t t) override;
  void feed(std::span<const float> samples, int64_t t, bool speech) override;
  void endUtterance() override;
  rt::Task<void> finish() override;

 private:
  int64_t currentChannel();

  WireOut& out_;
  std::mutex lock_;
  int64_t channel_ = 0;
  Downsampler downsampler_;
};

}  // namespace brimlow
