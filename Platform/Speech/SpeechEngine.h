// The platform's speech recognition, as the device transcriber sees it: which locales it can
// transcribe, whether their models are installed (and installing them), and making modules
// and analyzers. The default engine is the on-device recogniser of this build; tests pass a
// scripted one.
//
//   speech::SpeechEngine& engine = speech::defaultSpeechEngine();
//   rt::Task<std::optional<std::string>> asking = engine.supportedLocale("en-US");
//   if (auto locale = co_await asking) {
//     auto module = engine.makeModule(*locale, {.volatileResults = true});
//     rt::Task<speech::AssetStatus> checking = engine.status(module);
//     if (co_await checking == speech::AssetStatus::installed) { ... }
//   }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Speech/Analyzer.h"
#include "Platform/Speech/TranscriptionModule.h"

namespace brimlow::speech {

enum class AssetStatus { unsupported, supported, downloading, installed };

struct InstallProgress {
  int64_t completed = 0;
  int64_t total = 0;
};

// A pending model installation.
class InstallationRequest {
 public:
  virtual ~InstallationRequest() = default;
  // Safe to read from any thread while the download runs.
  virtual InstallProgress progress() const = 0;
  // On return the model is installed. May throw SpeechError.
  virtual rt::Task<void> downloadAndInstall() = 0;
};

class SpeechEngine {
 public:
  virtual ~SpeechEngine() = default;

  // False when this system cannot transcribe at all.
  virtual bool isAvailable() const = 0;
  // The supported locale (BCP 47) equivalent to `locale`, if any.
  virtual rt::Task<std::optional<std::string>> supportedLocale(std::string locale) = 0;
  // Locales (BCP 47) whose model is on this system.
  virtual rt::Task<std::vector<std::string>> installedLocales() = 0;

  virtual std::shared_ptr<TranscriptionModule> makeModule(const std::string& locale,
                                                          ModuleOptions options) = 0;
  virtual rt::Task<AssetStatus> status(std::shared_ptr<TranscriptionModule> module) = 0;
  // Absent when nothing needs installing. May throw SpeechError.
  virtual rt::Task<std::shared_ptr<InstallationRequest>> installationRequest(
      std::shared_ptr<TranscriptionModule> module) = 0;

  // The format to feed the module's analyzer, considering what the caller has; absent when
  // the model is not there.
  virtual rt::Task<std::optional<AudioFormat>> bestAvailableAudioFormat(
      std::shared_ptr<TranscriptionModule> module, AudioFormat considering) = 0;
  virtual std::shared_ptr<Analyzer> makeAnalyzer(std::shared_ptr<TranscriptionModule> module) = 0;
};

// This build's on-device engine, made on first use; lives for the process.
SpeechEngine& defaultSpeechEngine();

}  // namespace brimlow::speech
