// What transcribes a capture run's two channels, chosen when the shell's open asks for
// transcription: two relay transcribers for the shell's own transcriber, or none when this
// build cannot transcribe. The choice at open never fails; it ends in the opened packet's three
// values and keeps what it made for the start. A start or microphone switch that finds nothing
// prepared makes a pair itself, and there a failure fails the command. It also holds the voice
// labeller and the transcribers' statistics readers until the run's end.
//
//   TranscriberChoice choice(out);
//   TranscriberChoice::Answer answer = co_await choice.prepare(request.voices, request.relay);
//   TranscriberChoice::Transcribers pair = choice.takePrepared();    // at start
//   if (pair.empty()) pair = co_await choice.make();                 // throws CaptureError
//
// Main loop only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BLCapture/Session/ChannelTranscriber.h"
#include "BLCapture/Session/VoiceLabel.h"
#include "BrimlowHelper/CommandPayloads.h"
#include "BrimlowHelper/RunSummaries.h"
#include "BrimlowHelper/WireOut.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {

class TranscriberChoice {
 public:
  using Transcribers = std::vector<std::shared_ptr<ChannelTranscriber>>;

  // What open says about transcription: "transcribes", "labels_by_voice" and "transcriber".
  struct Answer {
    bool transcribes = false;
    std::vector<int64_t> labels;
    std::string sentence;
  };

  // The voice labeller held from open to stop: the channel whose lines it marks, and its fold
  // of the voices that turned out to be one (each voice with the voice it joined).
  struct HeldLabeler {
    int64_t channel = 0;
    std::function<std::vector<VoiceLabel>()> foldAtEnd;
  };

  explicit TranscriberChoice(WireOut& out);

  // The choice at open; forgets whatever an earlier open prepared.
  rt::Task<Answer> prepare(const std::optional<VoicesRequest>& voices, bool relay);
  // A pair for a start or switch, with the labeller held now.
  rt::Task<Transcribers> make();
  // What open prepared, once; empty when nothing was.
  Transcribers takePrepared();

  // Whether utterance ends force the on-device transcribers' final results (a test run).
  void setFinishes(bool finishes) { finishes_ = finishes; }
  void setRelaying(bool relaying) { relaying_ = relaying; }
  bool relaying() const { return relaying_; }
  const std::optional<HeldLabeler>& labeler() const { return labeler_; }
  void dropLabeler() { labeler_.reset(); }

  // Every transcriber's statistics since the last reading, in the order they were made.
  std::vector<WordlessFinals> readFinals();
  // At a stop: nothing prepared, no labeller, no relay.
  void clear();

 private:
  Transcribers makeRelayTranscribers();

  WireOut& out_;
  std::optional<Transcribers> prepared_;
  std::optional<HeldLabeler> labeler_;
  std::vector<std::function<WordlessFinals()>> wordlessFinals_;
  bool relaying_ = false;
  bool finishes_ = false;
};

}  // namespace brimlow
