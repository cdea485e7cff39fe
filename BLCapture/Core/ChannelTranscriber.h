// What a channel pipeline and a capture session need from a transcriber: it is fed the frames
// of each utterance, makes lines (and voice labels) that it hands to awaited callbacks, may
// report the words heard so far, and may judge whose voice is being heard.
//
//   class Relay : public ChannelTranscriber { ... };
//   transcriber->start(channel, onLine);                 // voice labels dropped
//   transcriber->feed(frame, t, speech);                 // on the pipeline's queue
//   transcriber->endUtterance();
//   rt::Task<void> finishing = transcriber->finish();
//   co_await finishing;                                  // the last lines are out
//
// Threads: start, finish, givesWordsSoFar, setOnWords and labelsVoices are called on the main
// thread; the rest on the channel pipeline's queue, so none of them may wait for the main
// thread. The words callback may be called from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "BLCapture/Core/TranscribedLine.h"
#include "BLCapture/Core/VoiceLabel.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {

class ChannelTranscriber {
 public:
  using OnLine = std::function<rt::Task<void>(TranscribedLine)>;
  using OnVoiceLabel = std::function<rt::Task<void>(VoiceLabel)>;
  using OnWords = std::function<void(std::string)>;

  virtual ~ChannelTranscriber() = default;

  // Every finished line goes to `onLine`, every voice label to `onVoiceLabel`, each awaited
  // before the next.
  virtual void start(int64_t channel, OnLine onLine, OnVoiceLabel onVoiceLabel) = 0;
  // One 20 ms frame of 48 kHz mono samples at capture time `t` (ms).
  virtual void feed(std::span<const float> samples, int64_t t) = 0;
  // The same with the gate's verdict; a transcriber that ignores it overrides only the above.
  virtual void feed(std::span<const float> samples, int64_t t, bool speech) {
    (void)speech;
    feed(samples, t);
  }
  virtual void endUtterance() = 0;
  // Returns when the last lines have been delivered.
  virtual rt::Task<void> finish() = 0;

  // The unsettled words of the current utterance, clipped; "" when there are none.
  virtual std::string wordsSoFar() = 0;
  virtual bool givesWordsSoFar() = 0;
  // Called whenever the words so far change, with the new clipped text.
  virtual void setOnWords(OnWords onWords) = 0;

  virtual bool labelsVoices() = 0;
  virtual std::optional<std::string> speakerNow() = 0;
  virtual void speechResumed(int64_t afterMs) = 0;
  virtual void quiet(int64_t forMs) = 0;
  // The verdict on the voice heard now; nothing while no voice has been judged.
  virtual std::optional<HeardVoice> heardVoice() = 0;
  // The clipped words spoken since an analyzer position; "" when none.
  virtual std::string wordsSince(int64_t position) = 0;
  // False when the current stretch of voice was skipped as too short to judge.
  virtual bool judgedYet() = 0;
  // Utterances fed whose lines have not come yet (what a run that ends now would lose); 0 for
  // a transcriber whose lines are made elsewhere.
  virtual int64_t utterancesUntranscribed() { return 0; }

  // start() with voice labels dropped.
  void start(int64_t channel, OnLine onLine) {
    start(channel, std::move(onLine), [](VoiceLabel) -> rt::Task<void> { co_return; });
  }
};

}  // namespace brimlow
