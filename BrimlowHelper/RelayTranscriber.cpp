/*
 * Forwards audio to the packet writer instead of transcribing it: feed converts a frame and sends
 * it under the channel set by start, which is 0 until then.
 */
#include "BrimlowHelper/RelayTranscriber.h"

#include <vector>

namespace brimlow {

RelayTranscriber::RelayTranscriber(WireOut& out) : out_(out) {}

void RelayTranscriber::start(int64_t channel, OnLine, OnVoiceLabel) {
  std::lock_guard guard(lock_);
  channel_ = channel;
}

void RelayTranscriber::feed(std::span<const float> samples, int64_t t) {
  feed(samples, t, true);
}

void RelayTranscriber::feed(std::span<const float> samples, int64_t t, bool speech) {
  int64_t channel = 0;
  std::vector<float> voice;
  {
    std::lock_guard guard(lock_);
    channel = channel_;
    voice = downsampler_.downsample(samples);
  }
  // A frame that converts to no samples sends no packet, so its speech flag is not relayed either.
  if (!voice.empty()) out_.sendRelayFrame(channel, t, voice, speech);
}

void RelayTranscriber::endUtterance() {
  out_.sendRelayFinish(currentChannel());
}

rt::Task<void> RelayTranscriber::finish() {
  endUtterance();
  co_return;
}

int64_t RelayTranscriber::currentChannel() {
  std::lock_guard guard(lock_);
  return channel_;
}

}  // namespace brimlow
