// The speech model's readiness, its installation, and making a transcriber.
#include <cmath>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Core/CaptureFormat.h"
#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "Platform/Runtime/Sleep.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow {

using speech::AssetStatus;
using speech::SpeechEngine;

LogHook DeviceTranscriber::log;

// The return after the switch covers a value outside the enumeration.
std::string_view DeviceTranscriber::name(Readiness readiness) {
  switch (readiness) {
    case Readiness::ready:
      return "ready";
    case Readiness::downloading:
      return "downloading";
    case Readiness::unsupported:
      return "unsupported";
  }
  return "unsupported";
}

// Asks from the general to the particular: the engine, the locale, then the assets of a probe
// module. A default Standing means unsupported with no probe, which is how the first two questions
// end when the answer is no.
rt::Task<DeviceTranscriber::Standing> DeviceTranscriber::modelStanding(std::string locale,
                                                                       SpeechEngine& engine) {
  if (!engine.isAvailable()) co_return Standing{};
  rt::Task<std::optional<std::string>> asking = engine.supportedLocale(locale);
  std::optional<std::string> supported = co_await asking;
  if (!supported) co_return Standing{};
  // The callers reuse this probe for their installation request, so it is handed back with the
  // standing.
  auto probe = engine.makeModule(*supported, {.audioTimeRange = true});
  rt::Task<AssetStatus> checking = engine.status(probe);
  const AssetStatus status = co_await checking;
  switch (status) {
    case AssetStatus::installed:
      co_return Standing{ModelStanding::ready, probe};
    case AssetStatus::supported:
    case AssetStatus::downloading: {
      rt::Task<std::vector<std::string>> listing = engine.installedLocales();
      std::vector<std::string> installed = co_await listing;
      // The list of installed locales decides here, not the status: a locale on it counts as ready
      // even while the status says supported or downloading.
      const bool there =
          std::find(installed.begin(), installed.end(), *supported) != installed.end();
      co_return Standing{there ? ModelStanding::ready : ModelStanding::missing, probe};
    }
    case AssetStatus::unsupported:
      break;
  }
  co_return Standing{ModelStanding::unsupported, probe};
}

namespace {

// Downloads and installs what `module` lacks, if anything.
rt::Task<void> installModule(SpeechEngine& engine,
                             std::shared_ptr<speech::TranscriptionModule> module) {
  rt::Task<std::shared_ptr<speech::InstallationRequest>> requesting =
      engine.installationRequest(module);
  std::shared_ptr<speech::InstallationRequest> request = co_await requesting;
  // No request means there is nothing to install, which counts as success.
  if (!request) co_return;
  rt::Task<void> download = request->downloadAndInstall();
  co_await download;
}

// Failures are dropped: the next readiness check tells how it went.
rt::Task<void> downloadInBackground(SpeechEngine& engine,
                                    std::shared_ptr<speech::TranscriptionModule> probe) {
  try {
    rt::Task<void> installing = installModule(engine, std::move(probe));
    co_await installing;
  } catch (...) {
    // Nobody waits for this download; prepare() answers "downloading" until it is in place.
  }
}

// Reports at once, then after each pause, until a stop is requested. `done` is settled after the
// last call of `progress`, so whoever awaits it knows that no further report will come.
rt::Task<void> reportProgress(std::shared_ptr<speech::InstallationRequest> request,
                              std::chrono::nanoseconds every, DeviceTranscriber::Progress progress,
                              std::stop_token stop, rt::OneShot<void> done) {
  while (!stop.stop_requested()) {
    const speech::InstallProgress now = request->progress();
    progress(now.completed, now.total);
    rt::Task<bool> pause = rt::sleepFor(every, stop);
    co_await pause;
  }
  done.settle();
}

}  // namespace

// Answers without waiting for the download it starts. The background task holds `engine` by
// reference, so the engine must outlive that download and not just this call.
rt::Task<DeviceTranscriber::Readiness> DeviceTranscriber::prepare(std::string locale,
                                                                  SpeechEngine& engine) {
  rt::Task<Standing> looking = modelStanding(locale, engine);
  Standing standing = co_await looking;
  switch (standing.standing) {
    case ModelStanding::ready:
      co_return Readiness::ready;
    case ModelStanding::missing:
      if (standing.probe) {
        rt::spawn(rt::WorkerPool::shared(), downloadInBackground(engine, standing.probe));
      }
      co_return Readiness::downloading;
    case ModelStanding::unsupported:
      break;
  }
  co_return Readiness::unsupported;
}

rt::Task<DeviceTranscriber::ModelStanding> DeviceTranscriber::installModel(
    std::string locale, std::chrono::nanoseconds every, Progress progress, SpeechEngine& engine) {
  rt::Task<Standing> looking = modelStanding(locale, engine);
  Standing standing = co_await looking;
  // A model that is ready or unsupported returns here without a single report.
  if (standing.standing != ModelStanding::missing || !standing.probe) co_return standing.standing;
  progress(0, 0);
  rt::Task<std::shared_ptr<speech::InstallationRequest>> requesting =
      engine.installationRequest(standing.probe);
  std::shared_ptr<speech::InstallationRequest> request = co_await requesting;
  if (request) {
    std::stop_source stopReports;
    rt::OneShot<void> reportsDone;
    rt::spawn(rt::WorkerPool::shared(),
              reportProgress(request, every, progress, stopReports.get_token(), reportsDone));
    // The failure is kept instead of handled in the catch block, because a coroutine cannot
    // co_await there and the reporter has to be stopped and awaited first.
    std::exception_ptr failure;
    try {
      rt::Task<void> download = request->downloadAndInstall();
      co_await download;
    } catch (...) {
      failure = std::current_exception();
    }
    // No report may follow what the caller prints once this returns.
    stopReports.request_stop();
    co_await reportsDone;
    if (failure) std::rethrow_exception(failure);
  }
  // The standing is asked afresh instead of taken from the download having ended. This also covers
  // the case where no request was given: a model still missing then fails below.
  rt::Task<Standing> lookingAgain = modelStanding(locale, engine);
  Standing after = co_await lookingAgain;
  if (after.standing != ModelStanding::ready) {
    throw CaptureError::audio("The speech model was downloaded but is not in place.");
  }
  co_return after.standing;
}

// The steps depend on each other: the locale picks the module, the module's assets must be in
// place before a format is asked for, and the analyzer is prepared with that format before a
// transcriber exists to feed it.
rt::Task<std::shared_ptr<DeviceTranscriber>> DeviceTranscriber::make(
    std::string locale, std::vector<std::string> contextualStrings, bool fastResults,
    bool volatileResults, bool finishes, std::shared_ptr<SpeakerLabeler> labeler,
    SpeechEngine& engine) {
  rt::Task<std::optional<std::string>> asking = engine.supportedLocale(locale);
  std::optional<std::string> supported = co_await asking;
  if (!supported) throw CaptureError::audio("This device cannot transcribe " + locale + ".");
  // Built with the caller's options, and the installation is requested for this very module, not
  // for a probe.
  auto module = engine.makeModule(
      *supported,
      {.fastResults = fastResults, .volatileResults = volatileResults, .audioTimeRange = true});
  rt::Task<void> installing = installModule(engine, module);
  co_await installing;
  rt::Task<std::optional<AudioFormat>> choosing =
      engine.bestAvailableAudioFormat(module, captureFormat());
  std::optional<AudioFormat> format = co_await choosing;
  if (!format) {
    throw CaptureError::audio("The speech model for " + *supported + " is not on this device.");
  }
  std::shared_ptr<speech::Analyzer> analyzer = engine.makeAnalyzer(module);
  if (!contextualStrings.empty()) {
    rt::Task<void> context = analyzer->setContext(std::move(contextualStrings));
    co_await context;
  }
  // The same format goes to the constructor, so the audio converted there matches what the
  // analyzer was prepared for.
  rt::Task<void> prepared = analyzer->prepareToAnalyze(*format);
  co_await prepared;
  // Must be owned by a shared_ptr: start() takes weak_from_this(), which would be empty otherwise.
  // The hook below is set here and not in the constructor for the same reason.
  auto transcriber =
      std::make_shared<DeviceTranscriber>(Key{}, std::move(module), std::move(analyzer), *format,
                                          std::move(labeler), volatileResults, finishes);
  if (transcriber->turns_) {
    // The transcriber owns turns_, which holds this callback; a strong pointer in it would form a
    // cycle and neither would ever be destroyed.
    std::weak_ptr<DeviceTranscriber> weak = transcriber;
    transcriber->turns_->setOnShown([weak](const VoiceNow& voice, int64_t voicedEnd) {
      std::shared_ptr<DeviceTranscriber> self = weak.lock();
      if (!self) return;
      self->markNotTheirs(voice, voicedEnd);
      // Were this the last hold, the transcriber would end on the voice turns' own thread,
      // which cannot wait for itself.
      rt::WorkerPool::shared().post([self = std::move(self)] {});
    });
  }
  co_return transcriber;
}

// A sample rate that is not finite becomes a rate_ of 0. It also compares unequal to the capture
// rate, so it reaches the rate check in the body and ends in the CaptureError.
DeviceTranscriber::DeviceTranscriber(Key, std::shared_ptr<speech::TranscriptionModule> module,
                                     std::shared_ptr<speech::Analyzer> analyzer, AudioFormat format,
                                     std::shared_ptr<SpeakerLabeler> labeler, bool volatileResults,
                                     bool finishes)
    : module_(std::move(module)),
      analyzer_(std::move(analyzer)),
      format_(format),
      rate_(std::isfinite(format.sampleRate) ? static_cast<int64_t>(format.sampleRate) : 0),
      finishes_(finishes) {
  // Voice work reads the kept audio at 16 kHz mono; any other format labels nothing.
  const bool voiceFormat = rate_ == 16000 && format_.channelCount == 1;
  // In any other format labeler_ stays empty, so labelsVoices() is false even though the caller
  // passed a labeller.
  if (voiceFormat) {
    labeler_ = std::move(labeler);
    givesWordsSoFar_ = volatileResults;
    if (labeler_) {
      turns_ =
          std::make_unique<VoiceTurns>(labeler_->embed(), VoiceTurns::kDefaultMarkHeardSeconds);
    }
  } else {
    // `labeler` is the parameter, not moved from in this branch. If the caller asked for voice
    // labels that this format cannot give, words so far are not offered either, as they could not
    // be told apart by voice.
    givesWordsSoFar_ = volatileResults && labeler == nullptr;
  }
  // Kept apart from givesWordsSoFar_, so that wordlessFill() can still use volatile text when
  // words so far are not offered.
  unsettledOn_ = volatileResults;
  const AudioFormat& capture = captureFormat();
  const bool sameRate = format_.sampleRate == capture.sampleRate;  // NaN compares unequal
  // No converter is made only when the rate matches and the format is mono float. A 16 kHz mono
  // format, the one voice work needs, therefore goes through the converter.
  if (!sameRate || format_.channelCount != 1 || !format_.isFloat()) {
    converter_ = AudioConverter::make(capture, format_.sampleRate);
    // Unconverted 48 kHz audio would be read at the analyzer's rate: words and times wrong.
    if (!converter_ || rate_ <= 0 || format_.channelCount == 0) {
      throw CaptureError::audio(
          "The speech analyzer's audio format cannot be made from the "
          "captured audio.");
    }
  }
}

}  // namespace brimlow
