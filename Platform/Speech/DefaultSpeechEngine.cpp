// Until the on-device recogniser lands, this build has no speech engine.
#include "Platform/Speech/SpeechEngine.h"
#include "Platform/Speech/SpeechError.h"

namespace brimlow::speech {
namespace {

class NoSpeechEngine final : public SpeechEngine {
 public:
  bool isAvailable() const override { return false; }
  rt::Task<std::optional<std::string>> supportedLocale(std::string) override {
    co_return std::nullopt;
  }
  rt::Task<std::vector<std::string>> installedLocales() override { co_return {}; }
  std::shared_ptr<TranscriptionModule> makeModule(const std::string& locale,
                                                  ModuleOptions options) override {
    return std::make_shared<TranscriptionModule>(locale, options);
  }
  rt::Task<AssetStatus> status(std::shared_ptr<TranscriptionModule>) override {
    co_return AssetStatus::unsupported;
  }
  rt::Task<std::shared_ptr<InstallationRequest>> installationRequest(
      std::shared_ptr<TranscriptionModule>) override {
    co_return nullptr;
  }
  rt::Task<std::optional<AudioFormat>> bestAvailableAudioFormat(
      std::shared_ptr<TranscriptionModule>, AudioFormat) override {
    co_return std::nullopt;
  }
  std::shared_ptr<Analyzer> makeAnalyzer(std::shared_ptr<TranscriptionModule>) override {
    throw SpeechError("This build has no speech analyzer.");
  }
};

}  // namespace

SpeechEngine& defaultSpeechEngine() {
  static NoSpeechEngine engine;
  return engine;
}

}  // namespace brimlow::speech
