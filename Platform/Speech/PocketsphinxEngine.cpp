/*
 * Answers the questions a transcriber asks before it starts: which locale, whether the model is
 * there, what audio to feed, and then hands out the analyzer. Each answer rests on two checks, the
 * module's locale and whether the model files are readable, and neither result is kept between
 * calls. Locale spelling is normalised only in supportedLocale, so its answer is what should go to
 * makeModule.
 */
#include "Platform/Speech/PocketsphinxEngine.h"

#include <algorithm>
#include <cctype>

#include "Platform/Speech/PocketsphinxAnalyzer.h"
#include "Platform/Speech/SpeechError.h"

namespace brimlow::speech {

namespace {

// The match is exact, so a module made with "en_US" is refused; a null module is refused too.
bool isOurs(const std::shared_ptr<TranscriptionModule>& module) {
  return module && module->locale() == PocketsphinxEngine::kLocale;
}

// The model comes with a system package: the only "download" is the user installing it.
class PackageInstallation final : public InstallationRequest {
 public:
  explicit PackageInstallation(DecoderSettings settings) : settings_(std::move(settings)) {}

  InstallProgress progress() const override { return {}; }
  // Succeeds if the package was installed after this request was made.
  rt::Task<void> downloadAndInstall() override {
    if (settings_.modelReadable()) co_return;
    throw SpeechError(std::string("The speech model for en-US cannot be downloaded here: "
                                  "install the Debian package ") +
                      DecoderSettings::kModelPackage + ".");
  }

 private:
  DecoderSettings settings_;
};

}  // namespace

rt::Task<std::optional<std::string>> PocketsphinxEngine::supportedLocale(std::string asked) {
  std::string folded;
  // The cast matters: tolower is undefined for negative char values, which UTF-8 bytes can be.
  // "EN_us" folds to "en-us" and matches; "en-GB" does not.
  for (char c : asked) folded += c == '_' ? '-' : char(std::tolower(static_cast<unsigned char>(c)));
  if (folded == "en" || folded == "en-us") co_return std::string(kLocale);
  co_return std::nullopt;
}

rt::Task<std::vector<std::string>> PocketsphinxEngine::installedLocales() {
  if (settings_.modelReadable()) co_return std::vector<std::string>{kLocale};
  co_return std::vector<std::string>{};
}

// Takes any locale unchecked; a foreign one shows up later, as unsupported in status or as a throw
// in makeAnalyzer.
std::shared_ptr<TranscriptionModule> PocketsphinxEngine::makeModule(const std::string& locale,
                                                                    ModuleOptions options) {
  return std::make_shared<TranscriptionModule>(locale, options);
}

rt::Task<AssetStatus> PocketsphinxEngine::status(std::shared_ptr<TranscriptionModule> module) {
  if (!isOurs(module)) co_return AssetStatus::unsupported;
  co_return settings_.modelReadable() ? AssetStatus::installed : AssetStatus::supported;
}

rt::Task<std::shared_ptr<InstallationRequest>> PocketsphinxEngine::installationRequest(
    std::shared_ptr<TranscriptionModule> module) {
  // Null covers both a foreign module and an installed model; status tells them apart.
  if (!isOurs(module) || settings_.modelReadable()) co_return nullptr;
  co_return std::make_shared<PackageInstallation>(settings_);
}

rt::Task<std::optional<AudioFormat>> PocketsphinxEngine::bestAvailableAudioFormat(
    std::shared_ptr<TranscriptionModule> module, AudioFormat) {
  if (!isOurs(module) || !settings_.modelReadable()) co_return std::nullopt;
  co_return AudioFormat::standard(double(PocketsphinxAnalyzer::kRate), 1);
}

std::shared_ptr<Analyzer> PocketsphinxEngine::makeAnalyzer(
    std::shared_ptr<TranscriptionModule> module) {
  // Model files are not checked here, only the module.
  if (!isOurs(module)) {
    throw SpeechError("The speech analyzer cannot transcribe " +
                      (module ? module->locale() : std::string("nothing")) + ".");
  }
  return std::make_shared<PocketsphinxAnalyzer>(std::move(module), settings_);
}

}  // namespace brimlow::speech
