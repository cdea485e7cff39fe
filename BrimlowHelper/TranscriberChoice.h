// What transcribes a capture run's two channels, chosen when the shell's open asks for
// transcription: two relay transcribers for the shell's own transcriber, or two on-device
// transcribers when this build has the speech analyzer and its model is ready, the
// microphone's one marking its lines by voice when a labeller could be made. The choice at open
// never fails; it ends in the opened packet's three values and keeps what it made for the
// start. A start or microphone switch that finds nothing prepared makes a pair itself, and
// there a failure fails the command. It also holds the voice labeller and the transcribers'
// statistics readers until the run's end.
//
//   TranscriberChoice choice(out, speech::defaultSpeechEngine());
//   rt::Task<TranscriberChoice::Answer> preparing = choice.prepare(request.voices, request.relay);
//   TranscriberChoice::Answer answer = co_await preparing;
//   TranscriberChoice::Transcribers pair = choice.takePrepared();    // at start
//   if (pair.empty()) {
//     rt::Task<TranscriberChoice::Transcribers> making = choice.make();
//     pair = co_await making;                                         // throws CaptureError
//   }
//
// Main loop only; the transcribers call the log and held-end hooks it sets from their own
// tasks, and those only send log packets.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "BLCapture/Core/ChannelTranscriber.h"
#include "BLCapture/Core/VoiceLabel.h"
#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BrimlowHelper/CommandPayloads.h"
#include "BrimlowHelper/RunSummaries.h"
#include "BrimlowHelper/VoiceModelSetup.h"
#include "BrimlowHelper/WireOut.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Speech/SpeechEngine.h"

namespace brimlow {

class SpeakerLabeler;

class TranscriberChoice {
 public:
  using Transcribers = std::vector<std::shared_ptr<ChannelTranscriber>>;

  // What open says about transcription: "transcribes", "labels_by_voice" and "transcriber".
  struct Answer {
    bool transcribes = false;
    std::vector<int64_t> labels;
    std::string sentence;
  };

  // The voice labeller held from open to stop: the channel whose lines it marks, the labeller
  // the microphone's transcriber is made with, and its fold of the voices that turned out to
  // be one (each voice with the voice it joined).
  struct HeldLabeler {
    int64_t channel = 0;
    std::shared_ptr<SpeakerLabeler> labeler;
    std::function<std::vector<VoiceLabel>()> foldAtEnd;
  };

  // Why no on-device pair could be made, as a finished sentence for the opened packet.
  struct Unavailable : std::runtime_error {
    using std::runtime_error::runtime_error;
  };

  TranscriberChoice(WireOut& out, speech::SpeechEngine& engine);

  // What keeps the speech model from being ready, as the end of a sentence: "the speech model
  // is not installed (Debian package …)" where nothing can download it.
  static std::string modelNotReady(DeviceTranscriber::Readiness readiness);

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

  // Every on-device transcriber's statistics, in the order they were made; forgets them.
  std::vector<WordlessFinals> readFinals();
  // At a stop: nothing prepared, no labeller, no relay.
  void clear();

 private:
  Transcribers makeRelayTranscribers();
  // The build's analyzer stands in for the system that has one.
  bool hasAnalyzer() const;
  rt::Task<Transcribers> makeDeviceTranscribers();
  // A labeller for the microphone, or the reason there is none.
  rt::Task<std::variant<HeldLabeler, std::string>> loadVoiceModel(const VoicesRequest& voices);

  WireOut& out_;
  speech::SpeechEngine& engine_;
  std::optional<Transcribers> prepared_;
  std::optional<HeldLabeler> labeler_;
  std::vector<std::function<WordlessFinals()>> wordlessFinals_;
  bool relaying_ = false;
  bool finishes_ = false;
  // Keeps the last speaker model loaded for the rest of the process.
  VoiceModelSetup voiceModels_;
};

}  // namespace brimlow
