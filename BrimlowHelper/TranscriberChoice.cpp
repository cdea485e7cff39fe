/*
 * Builds the pair of transcribers for a run, always with the microphone's first and the other
 * channel's second. prepare stores a pair for takePrepared to hand over once, and make builds a
 * fresh one; both use the same two builders. They differ in failure: prepare turns it into an
 * answer with a sentence, make lets it out as an exception. The labeller that prepare loads stays
 * in labeler_, so later pairs are made with it and go on with the same voices. Each on-device pair
 * also leaves behind readers of its statistics, which pile up until readFinals takes them.
 */
#include "BrimlowHelper/TranscriberChoice.h"

#include <utility>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BrimlowHelper/RelayTranscriber.h"
#include "Platform/Runtime/WorkerPool.h"
#include "Platform/Speech/DecoderSettings.h"

namespace brimlow {
namespace {

using std::to_string;

constexpr const char* kLocale = "en-US";
constexpr const char* kRelaySentence =
    "the app's own transcriber on both channels, the gate's frames sent up at 16 kHz; the voices "
    "marked there";
constexpr const char* kNoOnDeviceTranscriber =
    "this computer cannot transcribe: this system has no on-device transcriber";
constexpr const char* kTextModeNeedsTranscriber =
    "Text mode needs an on-device transcriber, and this system has none.";
// The recogniser has no fast-results mode, so the sentence claims none.
constexpr const char* kDeviceSentence = "pocketsphinx on both channels; ";
// Only the microphone's lines are marked by voice.
constexpr int64_t kVoicesChannel = 0;

}  // namespace

// Holds both arguments by reference, and the voice model's log captures the output too, so both
// must outlive this object.
TranscriberChoice::TranscriberChoice(WireOut& out, speech::SpeechEngine& engine)
    : out_(out),
      engine_(engine),
      voiceModels_([&out](const std::string& line) { out.log(line); }) {}

std::string TranscriberChoice::modelNotReady(DeviceTranscriber::Readiness readiness) {
  // Nothing downloads the model here: missing means the user has a package to install.
  if (readiness == DeviceTranscriber::Readiness::downloading) {
    return std::string("the speech model is not installed (Debian package ") +
           speech::DecoderSettings::kModelPackage + ")";
  }
  return "the speech model is " + std::string(DeviceTranscriber::name(readiness));
}

bool TranscriberChoice::hasAnalyzer() const {
  return engine_.isAvailable();
}

// The voices request comes by reference and must live until the task has finished. Problems with
// the voice model only cost the marking; transcription itself is refused only when no on-device
// pair can be made.
rt::Task<TranscriberChoice::Answer> TranscriberChoice::prepare(
    const std::optional<VoicesRequest>& voices, bool relay) {
  // Cleared before anything can fail, so a start never gets a pair or labeller from an earlier
  // open.
  prepared_.reset();
  labeler_.reset();
  relaying_ = relay;
  if (relay) {
    prepared_ = makeRelayTranscribers();
    co_return Answer{true, {}, kRelaySentence};
  }
  if (!hasAnalyzer()) co_return Answer{false, {}, kNoOnDeviceTranscriber};

  // Why the lines will not be marked, kept for the final sentence. It stays empty when a labeller
  // was loaded.
  std::optional<std::string> reason;
  if (!voices) {
    reason = "no voice print or model here";
  } else if (voices->channel != 0) {
    reason = "only the microphone's lines are marked by voice";
  } else {
    rt::Task<std::variant<HeldLabeler, std::string>> loading = loadVoiceModel(*voices);
    auto loaded = co_await loading;
    if (auto* held = std::get_if<HeldLabeler>(&loaded)) {
      labeler_ = std::move(*held);
    } else {
      reason = std::get<std::string>(loaded);
    }
  }

  std::exception_ptr failure;
  try {
    rt::Task<Transcribers> making = makeDeviceTranscribers();
    prepared_ = co_await making;
  } catch (...) {
    failure = std::current_exception();
  }
  // Rethrown to choose the sentence by type: Unavailable already carries a finished one, anything
  // else gets a prefix. The labeller goes first, as there is no transcriber to use it.
  if (failure) {
    labeler_.reset();
    try {
      std::rethrow_exception(failure);
    } catch (const Unavailable& unavailable) {
      co_return Answer{false, {}, unavailable.what()};
    } catch (...) {
      co_return Answer{false,
                       {},
                       "this computer cannot transcribe: the transcriber did not start: " +
                           failureText(failure)};
    }
  }
  // Asks the transcriber itself, because one made with a labeller may still be unable to use it.
  // In that case no reason was recorded, and the sentence below falls back to the one about the
  // speaker model's audio.
  if (!prepared_->empty() && prepared_->front()->labelsVoices()) {
    co_return Answer{
        true,
        {0},
        std::string(kDeviceSentence) + "the microphone's lines marked by your voice print"};
  }
  // Otherwise labeler() would go on offering a labeller that marks no lines.
  labeler_.reset();
  co_return Answer{true,
                   {},
                   std::string(kDeviceSentence) + "the microphone's lines not marked by voice (" +
                       reason.value_or("the transcriber cannot take the speaker model's audio") +
                       ")"};
}

rt::Task<std::variant<TranscriberChoice::HeldLabeler, std::string>>
TranscriberChoice::loadVoiceModel(const VoicesRequest& voices) {
  rt::Task<VoiceModelSetup::Outcome> loading = voiceModels_.labelerFor(voices);
  VoiceModelSetup::Outcome outcome = co_await loading;
  if (!outcome.labeler) co_return std::move(outcome.reason);
  std::shared_ptr<SpeakerLabeler> labeler = outcome.labeler;
  // The labeller and its voices live as long as the run holds it: a switch carries them on.
  auto foldAtEnd = [labeler] {
    std::vector<VoiceLabel> labels;
    for (const SpeakerLabeler::Relabel& relabel : labeler->foldAtEnd()) {
      labels.push_back({kVoicesChannel, relabel.voice, relabel.speaker, relabel.into});
    }
    return labels;
  };
  // The labeller can be moved only now that foldAtEnd has its copy.
  co_return HeldLabeler{kVoicesChannel, std::move(labeler), std::move(foldAtEnd)};
}

// Leaves prepared_ alone, so callers ask takePrepared first. Only Unavailable is turned into a
// CaptureError, with its sentence unchanged; other exceptions pass through as they are.
rt::Task<TranscriberChoice::Transcribers> TranscriberChoice::make() {
  if (relaying_) co_return makeRelayTranscribers();
  if (!hasAnalyzer()) throw CaptureError::audio(kTextModeNeedsTranscriber);
  std::optional<std::string> unavailable;
  try {
    rt::Task<Transcribers> making = makeDeviceTranscribers();
    co_return co_await making;
  } catch (const Unavailable& error) {
    unavailable = error.what();
  }
  throw CaptureError::audio(*unavailable);
}

rt::Task<TranscriberChoice::Transcribers> TranscriberChoice::makeDeviceTranscribers() {
  // The readiness is asked again for every pair, so a switch notices a model that has gone since
  // the open.
  rt::Task<DeviceTranscriber::Readiness> preparing = DeviceTranscriber::prepare(kLocale, engine_);
  const DeviceTranscriber::Readiness readiness = co_await preparing;
  const std::string name(DeviceTranscriber::name(readiness));
  out_.log("transcriber: readiness " + name);
  if (readiness != DeviceTranscriber::Readiness::ready) {
    throw Unavailable("this computer cannot transcribe yet: " + modelNotReady(readiness));
  }
  // The hooks below capture this reference and not the object, so they may outlive the choice but
  // not the output.
  WireOut& out = out_;
  DeviceTranscriber::log.set([&out](const std::string& line) { out.log("transcriber: " + line); });

  std::shared_ptr<SpeakerLabeler> labeler =
      labeler_ && labeler_->channel == 0 ? labeler_->labeler : nullptr;
  // The other channel's is made as soon as the microphone's waits, so that both recognisers
  // load at once: a switch loses the talk for as long as that takes.
  rt::Executor& here = rt::currentExecutor() ? *rt::currentExecutor() : rt::WorkerPool::shared();
  // Launched, not just created, so it can run while the microphone's is awaited; its result is
  // collected after that.
  rt::OneShot<std::shared_ptr<DeviceTranscriber>> makingOther = rt::launch(
      here, DeviceTranscriber::make(kLocale, {}, /*fastResults=*/true,
                                    /*volatileResults=*/true, finishes_, nullptr, engine_));
  rt::Task<std::shared_ptr<DeviceTranscriber>> makingMicrophone =
      DeviceTranscriber::make(kLocale, {}, /*fastResults=*/true,
                              /*volatileResults=*/labeler != nullptr, finishes_, labeler, engine_);
  std::shared_ptr<DeviceTranscriber> microphone = co_await makingMicrophone;
  std::shared_ptr<DeviceTranscriber> other = co_await makingOther;

  // The index is the channel number: 0 is the microphone, 1 the other. The loop over channels
  // below relies on this order.
  const std::shared_ptr<DeviceTranscriber> pair[] = {microphone, other};
  // The counts alone: a transcriber kept to the run's end would keep its recogniser too.
  for (const auto& transcriber : pair) {
    // Appended, never replaced: a prepared pair and one switch leave four readers, in the order
    // the transcribers were made.
    wordlessFinals_.push_back([counts = transcriber->finalCounts()] {
      return WordlessFinals{counts->wordless, counts->filled, counts->held, counts->cut};
    });
  }
  for (int64_t channel = 0; channel < 2; ++channel) {
    pair[channel]->setOnHeld([&out, channel](DeviceTranscriber::HeldEnd held) {
      out.log("transcriber ch" + to_string(channel) +
              ": a result held an utterance end: the word before it from " +
              to_string(held.previousStart) + " to " + to_string(held.previousEnd) +
              " ms, the next word from " + to_string(held.nextStart) + " ms");
    });
  }
  co_return Transcribers{microphone, other};
}

TranscriberChoice::Transcribers TranscriberChoice::takePrepared() {
  // Moving the pair out leaves the optional filled with an emptied list; the reset makes it truly
  // empty, and a second call returns no transcribers.
  Transcribers taken = prepared_ ? std::move(*prepared_) : Transcribers{};
  prepared_.reset();
  return taken;
}

std::vector<WordlessFinals> TranscriberChoice::readFinals() {
  std::vector<WordlessFinals> readings;
  // The exchange empties the member and keeps the old readers alive for the loop, so no reading is
  // given twice.
  for (const auto& read : std::exchange(wordlessFinals_, {})) readings.push_back(read());
  return readings;
}

// Leaves the statistics readers, so readFinals still works after a stop, and keeps the loaded
// voice model and the finishes_ setting.
void TranscriberChoice::clear() {
  prepared_.reset();
  labeler_.reset();
  relaying_ = false;
}

// Relay transcribers add no statistics readers, so a run that used only them yields an empty list
// from readFinals.
TranscriberChoice::Transcribers TranscriberChoice::makeRelayTranscribers() {
  return {std::make_shared<RelayTranscriber>(out_), std::make_shared<RelayTranscriber>(out_)};
}

}  // namespace brimlow
