/*
 * Passes each event from the capture session straight to the writer on the calling thread and
 * ignores the writer's answer, so a refused packet does not stop the session. Only audio frames
 * move the per-channel marks, and only lines and voice labels heed the closed flag.
 */
#include "BrimlowHelper/WireSink.h"

#include <algorithm>
#include <limits>

#include "BrimlowHelper/LineJSON.h"

namespace brimlow {

rt::Task<void> WireSink::frame(EncodedFrame frame) {
  noteSent(frame.channel, frame.seq);
  out_.sendFrame(frame);
  co_return;
}

void WireSink::utteranceEnd(int64_t channel, int64_t seq, int64_t t) {
  out_.sendUtteranceEnd(channel, seq, t);
}

rt::Task<void> WireSink::line(TranscribedLine line) {
  if (closed_) co_return;
  out_.sendJSON(lineJSON(line), WireOut::Kind::line);
  co_return;
}

rt::Task<void> WireSink::voiceLabel(VoiceLabel label) {
  if (closed_) co_return;
  out_.sendJSON(voiceLabelJSON(label), WireOut::Kind::voiceLabel);
  co_return;
}

void WireSink::speaking(int64_t channel, int64_t t, const std::string& text,
                        const std::optional<std::string>& speaker) {
  // Still sent after close, as are words, frames and utterance ends.
  out_.sendSpeaking(channel, t, text, speaker);
}

void WireSink::words(int64_t channel, int64_t t, const std::string& text, bool quiet,
                     const std::optional<std::string>& speaker) {
  out_.sendWords(channel, t, text, quiet, speaker);
}

std::map<int64_t, int64_t> WireSink::sent() const {
  std::lock_guard hold(lock_);
  return sent_;
}

void WireSink::noteSent(int64_t channel, int64_t seq) {
  // The largest number has no successor; it stays the mark rather than wrapping to the lowest.
  const int64_t next = seq == std::numeric_limits<int64_t>::max() ? seq : seq + 1;
  std::lock_guard hold(lock_);
  int64_t& entry = sent_[channel];  // 0 when new
  // The mark never moves back: with 12 stored, a late frame 9 offers 10 and 12 stays.
  entry = std::max(entry, next);
}

}  // namespace brimlow
