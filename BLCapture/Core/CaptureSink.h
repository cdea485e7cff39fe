// Where everything a capture session produces leaves it: encoded frames and utterance ends
// (in order, through the session's frame delivery), finished lines and voice labels (awaited
// by the transcriber), and speaking and words notices (straight from the pipelines' queues).
//
//   class WireSink : public CaptureSink {
//     rt::Task<void> frame(EncodedFrame frame) override { write(packetOf(frame)); co_return; }
//     ...
//   };
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BLCapture/Core/EncodedFrame.h"
#include "BLCapture/Core/TranscribedLine.h"
#include "BLCapture/Core/VoiceLabel.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {

class CaptureSink {
 public:
  virtual ~CaptureSink() = default;

  // Called one at a time from the frame delivery's task, in production order; the next item
  // waits until this one returns.
  virtual rt::Task<void> frame(EncodedFrame frame) = 0;
  // `seq` is the number of the utterance's last packet.
  virtual void utteranceEnd(int64_t channel, int64_t seq, int64_t t) = 0;
  // Awaited by the transcriber that made the line or label: return once it has been taken.
  virtual rt::Task<void> line(TranscribedLine line) = 0;
  virtual rt::Task<void> voiceLabel(VoiceLabel label) = 0;
  // Called on the pipelines' queues, both channels concurrently; must not wait for the main
  // thread.
  virtual void speaking(int64_t channel, int64_t t, const std::string& text,
                        const std::optional<std::string>& speaker) = 0;
  virtual void words(int64_t channel, int64_t t, const std::string& text, bool quiet,
                     const std::optional<std::string>& speaker) = 0;
  // True: channels with a transcriber still encode and send audio.
  virtual bool keepsAudio() const = 0;
};

}  // namespace brimlow
