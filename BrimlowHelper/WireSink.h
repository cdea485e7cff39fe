// The capture session's one sink: turns frames, utterance ends, lines, voice labels, speaking
// notices and words into packets on the process's writer, and remembers per channel the number
// after the last audio packet it sent, from which a new session carries the numbering on. It
// starts from the numbers the session starts from, so a channel that sends nothing keeps its
// place over any number of switches. Once closed it drops the lines and voice labels that a
// stopped run's transcribers still make, so none lands in the next run.
//
//   auto sink = std::make_shared<WireSink>(out, /*keepsAudio=*/mode == Mode::textKeepAudio, seqs);
//   auto session = CaptureSession::make(channels, sink, 15s);
//   std::map<int64_t, int64_t> next = sink->sent();   // {0: 12, 1: 3}
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "BLCapture/Core/CaptureSink.h"
#include "BrimlowHelper/WireOut.h"

namespace brimlow {

class WireSink final : public CaptureSink {
 public:
  WireSink(WireOut& out, bool keepsAudio, std::map<int64_t, int64_t> startSeqs = {})
      : out_(out), keepsAudio_(keepsAudio), sent_(std::move(startSeqs)) {}

  rt::Task<void> frame(EncodedFrame frame) override;
  void utteranceEnd(int64_t channel, int64_t seq, int64_t t) override;
  rt::Task<void> line(TranscribedLine line) override;
  rt::Task<void> voiceLabel(VoiceLabel label) override;
  void speaking(int64_t channel, int64_t t, const std::string& text,
                const std::optional<std::string>& speaker) override;
  void words(int64_t channel, int64_t t, const std::string& text, bool quiet,
             const std::optional<std::string>& speaker) override;
  bool keepsAudio() const override { return keepsAudio_; }

  // Channel → the number after the highest sequence number sent on it; only grows.
  std::map<int64_t, int64_t> sent() const;
  // From now on lines and voice labels are dropped.
  void close() { closed_ = true; }

 private:
  void noteSent(int64_t channel, int64_t seq);

  WireOut& out_;
  const bool keepsAudio_;
  mutable std::mutex lock_;  // guards sent_ alone; never held while writing
  std::map<int64_t, int64_t> sent_;
  std::atomic<bool> closed_{false};
};

}  // namespace brimlow
