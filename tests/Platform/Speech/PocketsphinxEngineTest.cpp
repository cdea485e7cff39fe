/*
 * Asks the pocketsphinx engine about locales, model status, audio format, installation and
 * analyzers in three situations: an unsupported locale, a readable model and a model path that
 * does not exist. The engine's tasks are run to their end by wait(), so each test reads as
 * sequential code. A module made by the engine is handed back to it for the questions, and its
 * result stream is where an analyzer that could not start leaves its reason.
 */
#include "Platform/Speech/PocketsphinxEngine.h"

#include <gtest/gtest.h>

#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WorkerPool.h"
#include "Platform/Speech/SpeechError.h"

namespace brimlow::speech {
namespace {

template <typename T>
T wait(rt::Task<T> task) {
  return rt::blockingWait(rt::WorkerPool::shared(), std::move(task));
}

// Replaces only the model path, so the missing-model state does not depend on what the machine has
// installed.
DecoderSettings missingModel() {
  DecoderSettings settings;
  settings.acousticModel = "/nonexistent/en-us";
  return settings;
}

TEST(PocketsphinxEngineTest, SupportsUsEnglishOnly) {
  PocketsphinxEngine engine;
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"en-US", "en-US"},      {"en_us", "en-US"},      {"EN", "en-US"},
      {"en-GB", std::nullopt}, {"fr-FR", std::nullopt}, {"", std::nullopt},
  };
  for (const auto& [asked, supported] : cases) {
    EXPECT_EQ(wait(engine.supportedLocale(asked)), supported) << asked;
  }
  // Making a module for an unsupported locale does not throw; the refusal comes later, from
  // makeAnalyzer.
  auto french = engine.makeModule("fr-FR", {});
  EXPECT_EQ(wait(engine.status(french)), AssetStatus::unsupported);
  EXPECT_EQ(wait(engine.installationRequest(french)), nullptr);
  EXPECT_EQ(wait(engine.bestAvailableAudioFormat(french, AudioFormat::standard(48000, 1))),
            std::nullopt);
  EXPECT_THROW(engine.makeAnalyzer(french), SpeechError);
}

TEST(PocketsphinxEngineTest, InstalledWhenTheModelIsReadable) {
  if (!DecoderSettings{}.modelReadable()) GTEST_SKIP() << "no pocketsphinx model";
  PocketsphinxEngine engine;
  auto module = engine.makeModule("en-US", {});
  EXPECT_EQ(wait(engine.status(module)), AssetStatus::installed);
  EXPECT_EQ(wait(engine.installedLocales()), std::vector<std::string>{"en-US"});
  // Null means nothing to install, but the French module gets null too, so status has to tell the
  // two apart.
  EXPECT_EQ(wait(engine.installationRequest(module)), nullptr);
  EXPECT_EQ(wait(engine.bestAvailableAudioFormat(module, AudioFormat::standard(48000, 1))),
            AudioFormat::standard(16000, 1));
  EXPECT_TRUE(defaultSpeechEngine().isAvailable());
}

TEST(PocketsphinxEngineTest, MissingModelNamesThePackageToInstall) {
  PocketsphinxEngine engine(missingModel());
  auto module = engine.makeModule("en-US", {.volatileResults = true});
  EXPECT_EQ(wait(engine.status(module)), AssetStatus::supported);
  EXPECT_TRUE(wait(engine.installedLocales()).empty());
  EXPECT_EQ(wait(engine.bestAvailableAudioFormat(module, AudioFormat::standard(48000, 1))),
            std::nullopt);

  // A request is given even though it cannot succeed, because its error is what names the package.
  auto request = wait(engine.installationRequest(module));
  ASSERT_NE(request, nullptr);
  try {
    wait(request->downloadAndInstall());
    FAIL() << "a download cannot succeed";
  } catch (const SpeechError& error) {
    EXPECT_STREQ(error.what(),
                 "The speech model for en-US cannot be downloaded here: install the Debian "
                 "package pocketsphinx-en-us.");
  }

  // An analyzer cannot start; its results end with the reason instead of never.
  auto analyzer = engine.makeAnalyzer(module);
  rt::Stream<AnalyzerInput> input;
  EXPECT_THROW(wait(analyzer->start(input)), SpeechError);
  auto item = module->results.nextBlocking();
  ASSERT_TRUE(item);
  ASSERT_TRUE(std::holds_alternative<SpeechFailure>(*item));
  EXPECT_NE(std::get<SpeechFailure>(*item).description.find("pocketsphinx-en-us"),
            std::string::npos);
  // The failure is the only item: the stream then ends, so a reader that loops until it is empty
  // also stops.
  EXPECT_FALSE(module->results.nextBlocking());
  input.finish();
}

}  // namespace
}  // namespace brimlow::speech
