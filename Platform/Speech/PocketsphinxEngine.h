// The on-device engine: pocketsphinx with Debian's US English model. The model counts as
// installed when its files are readable; nothing can be downloaded at run time, so when they
// are missing the status is "supported" and the installation request's download fails with a
// sentence naming the package to install.
//
//   speech::PocketsphinxEngine engine;                       // or defaultSpeechEngine()
//   auto module = engine.makeModule("en-US", {.volatileResults = true});
//   auto analyzer = engine.makeAnalyzer(module);
#pragma once

#include "Platform/Speech/DecoderSettings.h"
#include "Platform/Speech/SpeechEngine.h"

namespace brimlow::speech {

class PocketsphinxEngine final : public SpeechEngine {
 public:
  static constexpr const char* kLocale = "en-US";

  explicit PocketsphinxEngine(DecoderSettings settings = {}) : settings_(std::move(settings)) {}

  bool isAvailable() const override { return true; }
  // "en-US" for en, en-US or en_US in any case; absent for everything else.
  rt::Task<std::optional<std::string>> supportedLocale(std::string asked) override;
  rt::Task<std::vector<std::string>> installedLocales() override;

  std::shared_ptr<TranscriptionModule> makeModule(const std::string& locale,
                                                  ModuleOptions options) override;
  rt::Task<AssetStatus> status(std::shared_ptr<TranscriptionModule> module) override;
  rt::Task<std::shared_ptr<InstallationRequest>> installationRequest(
      std::shared_ptr<TranscriptionModule> module) override;

  // 16 kHz mono 32-bit float while the model is there.
  rt::Task<std::optional<AudioFormat>> bestAvailableAudioFormat(
      std::shared_ptr<TranscriptionModule> module, AudioFormat considering) override;
  // Throws SpeechError for a module of another locale.
  std::shared_ptr<Analyzer> makeAnalyzer(std::shared_ptr<TranscriptionModule> module) override;

  const DecoderSettings& settings() const { return settings_; }

 private:
  DecoderSettings settings_;
};

}  // namespace brimlow::speech
