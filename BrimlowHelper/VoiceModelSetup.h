// The speaker model and labeller behind voice labelling on the microphone: checks the shell's
// voices settings, loads the model it names off the main thread (keeping the last one loaded,
// by absolute path, for the life of the process) and makes the labeller. Never fails: what
// cannot be made comes back as the reason for the opened packet's labelling clause, and
// transcription goes on without labels.
//
//   VoiceModelSetup setup([&](const std::string& line) { log(line); });
//   rt::Task<VoiceModelSetup::Outcome> loading = setup.labelerFor(request.voices);  // main thread
//   VoiceModelSetup::Outcome voices = co_await loading;
//   std::string clause = voices.labeler ? VoiceModelSetup::labelledClause()
//                                       : VoiceModelSetup::unlabelledClause(voices.reason);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "BLCapture/Transcription/SpeakerLabeler.h"
#include "BrimlowHelper/CommandPayloads.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {

class VoiceModelSetup {
 public:
  static constexpr const char* kNoPrint = "no voice print or model here";
  static constexpr const char* kOnlyMicrophone = "only the microphone's lines are marked by voice";
  static constexpr const char* kNotHere = "the voice model is not on this computer";
  static constexpr const char* kWouldNotLoad = "the voice model would not load";
  // For the service: a labeller was made but the transcriber cannot take 16 kHz mono.
  static constexpr const char* kCannotTakeAudio =
      "the transcriber cannot take the speaker model's audio";

  // Either a labeller or the reason there is none.
  struct Outcome {
    std::shared_ptr<SpeakerLabeler> labeler;
    std::string reason;
  };

  using Log = std::function<void(const std::string&)>;
  explicit VoiceModelSetup(Log log);

  // On the main loop. Channel 0's complete settings with a usable print and model give a
  // labeller; anything else gives its reason.
  rt::Task<Outcome> labelerFor(std::optional<VoicesRequest> voices);

  static std::string labelledClause();
  static std::string unlabelledClause(const std::string& reason);
  // A print made by another model: no line could ever be compared with it.
  static std::string printDoesNotFit(size_t printLength, size_t modelLength);

 private:
  rt::Task<std::shared_ptr<const SpeakerEmbedder>> load(std::string path);

  Log log_;
  // The last model loaded and its absolute path; replaced by a load from another path.
  std::string cachedPath_;
  std::shared_ptr<const SpeakerEmbedder> cached_;
};

}  // namespace brimlow
