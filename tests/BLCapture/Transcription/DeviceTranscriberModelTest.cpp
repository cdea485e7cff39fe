// Readiness, installing the model and making a transcriber, over the scripted engine.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>

#include "BLCapture/Core/CaptureError.h"
#include "tests/BLCapture/Transcription/TranscriberHarness.h"

namespace brimlow::testing {
namespace {

using namespace std::chrono_literals;
using speech::AssetStatus;
using Readiness = DeviceTranscriber::Readiness;
using ModelStanding = DeviceTranscriber::ModelStanding;

// Blocks the test's own thread until the task has finished on the shared worker pool, so the tests
// can be plain functions rather than coroutines.
template <typename T>
T run(rt::Task<T> task) {
  return rt::blockingWait(rt::WorkerPool::shared(), std::move(task));
}

// The failure's text, taken where the task failed: only the text crosses to the test's thread.
template <typename T>
rt::Task<std::string> failureIn(rt::Task<T> task) {
  // Stays empty when the task succeeds, so comparing against an expected text also fails if
  // nothing was thrown.
  std::string failure;
  try {
    co_await task;
  } catch (...) {
    failure = failureText(std::current_exception());
  }
  co_return failure;
}

template <typename T>
std::string failureOf(rt::Task<T> task) {
  return run(failureIn(std::move(task)));
}

// Each row scripts one engine and calls prepare once. A missing transcriber, a missing locale or
// an unsupported status each outweigh an installed "en-US". A supported status is settled by the
// installed locales: with "en-US" among them the answer is ready, with only "de-DE" it is
// downloading.
TEST(DeviceTranscriberModel, ReadinessFromTheEngine) {
  struct Case {
    const char* name;
    bool available;
    // The locale the engine answers with when asked for "en-US"; nullopt means it has none to
    // offer.
    std::optional<std::string> supported;
    std::vector<AssetStatus> statuses;
    std::vector<std::string> installed;
    Readiness readiness;
    bool downloadAsked;
  };
  const Case cases[] = {
      {"no transcriber",
       false,
       "en-US",
       {AssetStatus::installed},
       {"en-US"},
       Readiness::unsupported,
       false},
      {"no locale",
       true,
       std::nullopt,
       {AssetStatus::installed},
       {},
       Readiness::unsupported,
       false},
      {"installed", true, "en-US", {AssetStatus::installed}, {}, Readiness::ready, false},
      {"supported and among the installed locales",
       true,
       "en-US",
       {AssetStatus::supported},
       {"en-US"},
       Readiness::ready,
       false},
      {"supported, missing",
       true,
       "en-US",
       {AssetStatus::supported},
       {"de-DE"},
       Readiness::downloading,
       true},
      {"downloading", true, "en-US", {AssetStatus::downloading}, {}, Readiness::downloading, true},
      {"unsupported status",
       true,
       "en-US",
       {AssetStatus::unsupported},
       {"en-US"},
       Readiness::unsupported,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh engine for each row, so that the request and question counts start again from zero.
    ScriptedSpeechEngine engine;
    engine.setAvailable(c.available);
    engine.setSupported("en-US", c.supported);
    engine.setStatuses(c.statuses);
    engine.setInstalledLocales(c.installed);
    // Shared with the engine, so the test can still watch the download after prepare has returned.
    auto installation = std::make_shared<ScriptedInstallation>();
    engine.setInstallation(installation);
    EXPECT_EQ(run(DeviceTranscriber::prepare("en-US", engine)), c.readiness);
    if (c.downloadAsked) {
      // The background download is asked for and nobody waits for it; the test does, since the
      // download marks this case's engine installed and must not outlive it.
      EXPECT_TRUE(installation->begun.waitFor(60s));
      EXPECT_TRUE(installation->ended.waitFor(60s));
    } else {
      EXPECT_EQ(engine.installationRequests(), 0);
    }
    // Availability has to be settled first: an engine without a transcriber is never asked for a
    // model's status.
    if (!c.available) {
      EXPECT_EQ(engine.statusQuestions(), 0);
    }
  }
}

// When the model is already in place installModel makes no report at all, not even the 0 of 0 that
// opens a real installation.
TEST(DeviceTranscriberModel, InstalledModelNeedsNoInstallation) {
  ScriptedSpeechEngine engine;
  int reports = 0;
  auto standing = run(DeviceTranscriber::installModel(
      "en-US", 1ms, [&](int64_t, int64_t) { ++reports; }, engine));
  EXPECT_EQ(standing, ModelStanding::ready);
  EXPECT_EQ(reports, 0);
  EXPECT_EQ(engine.installationRequests(), 0);
}

// An unsupported model comes back as a value. Only an installation that goes wrong ends in an
// exception, as InstallationFailures shows.
TEST(DeviceTranscriberModel, UnsupportedModelIsReportedWithoutInstalling) {
  ScriptedSpeechEngine engine;
  engine.setStatuses({AssetStatus::unsupported});
  auto standing = run(DeviceTranscriber::installModel(
      "en-US", 1ms, [](int64_t, int64_t) {}, engine));
  EXPECT_EQ(standing, ModelStanding::unsupported);
}

// Steps an installation through its whole life while the test holds the download open. Reports of
// 0 of 0 and 5 of 100 arrive first, then the report of 100 is made to hang inside the callback,
// and only then does the download end. installModel must stay unfinished until that last report
// returns, since its caller may tear down whatever the callback writes to.
TEST(DeviceTranscriberModel, DownloadReportsZeroFirstThenProgressAndNothingAfterItReturns) {
  ScriptedSpeechEngine engine;
  engine.setStatuses({AssetStatus::supported});
  // A supported status with "en-US" installed would count as ready, so the list is emptied to make
  // the model truly missing.
  engine.setInstalledLocales({});
  auto installation = std::make_shared<ScriptedInstallation>();
  installation->holdDownload();
  installation->setProgress(5, 100);
  engine.setInstallation(installation);

  // Shared between the callback, which runs during the installation, and the test's thread; the
  // fields are touched only under the mutex.
  struct Reports {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::pair<int64_t, int64_t>> seen;
    // Cleared by the test to let the hanging report of 100 go on.
    bool blockAtHundred = true;
    bool inBlockedReport = false;
  };
  // The callback keeps its own reference, so the mutex and the list live as long as it does.
  auto reports = std::make_shared<Reports>();
  // Atomic because the callback reads it before taking the mutex; a report that starts once this
  // is set is one too late.
  std::atomic<bool> returned{false};
  std::atomic<bool> reportAfterReturn{false};
  auto progress = [reports, &returned, &reportAfterReturn](int64_t completed, int64_t total) {
    if (returned) reportAfterReturn = true;
    std::unique_lock lock(reports->mutex);
    reports->seen.emplace_back(completed, total);
    reports->changed.notify_all();
    if (completed == 100) {
      // A report that is still running when the download ends.
      reports->inBlockedReport = true;
      reports->changed.notify_all();
      // Waiting gives up the mutex, which lets the test see inBlockedReport and later clear
      // blockAtHundred.
      reports->changed.wait(lock, [&] { return !reports->blockAtHundred; });
    }
  };
  // Launched rather than run, because the test has to act while the installation is still going
  // on.
  rt::OneShot<ModelStanding> done = rt::launch(
      rt::WorkerPool::shared(), DeviceTranscriber::installModel("en-US", 1ms, progress, engine));
  {
    std::unique_lock lock(reports->mutex);
    // Progress stays at 5 of 100 until the test changes it, so a third report shows that unchanged
    // progress is reported again.
    ASSERT_TRUE(reports->changed.wait_for(lock, 10s, [&] { return reports->seen.size() >= 3; }));
    EXPECT_EQ(reports->seen[0], std::make_pair(int64_t{0}, int64_t{0}));
    EXPECT_EQ(reports->seen[1], std::make_pair(int64_t{5}, int64_t{100}));
  }
  installation->setProgress(100, 100);
  {
    std::unique_lock lock(reports->mutex);
    ASSERT_TRUE(reports->changed.wait_for(lock, 10s, [&] { return reports->inBlockedReport; }));
  }
  // Released only once the report of 100 is known to be hanging; otherwise the download could end
  // with no report running, and the wait below would prove nothing.
  installation->release();
  // The download is over but a report is still being written: the caller must not go on yet.
  EXPECT_FALSE(done.waitFor(100ms));
  {
    std::lock_guard lock(reports->mutex);
    reports->blockAtHundred = false;
    reports->changed.notify_all();
  }
  EXPECT_EQ(done.wait(), ModelStanding::ready);
  returned = true;
  EXPECT_FALSE(reportAfterReturn);
}

// Covers the two ways to end without a model in place and the two errors whose own text must come
// through unchanged. In every row 0 of 0 is reported first, even when the request for the
// installation itself fails.
TEST(DeviceTranscriberModel, InstallationFailures) {
  struct Case {
    const char* name;
    bool offersInstallation;
    std::optional<std::string> downloadFails;
    std::optional<std::string> requestFails;
    bool installs;
    std::string failure;
  };
  const Case cases[] = {
      {"no installation offered", false, std::nullopt, std::nullopt, false,
       "The speech model was downloaded but is not in place."},
      {"installed but not in place", true, std::nullopt, std::nullopt, false,
       "The speech model was downloaded but is not in place."},
      {"download fails", true, "no network", std::nullopt, false, "no network"},
      {"request fails", true, std::nullopt, "store closed", false, "store closed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSpeechEngine engine;
    engine.setStatuses({AssetStatus::supported});
    engine.setInstalledLocales({});
    if (c.offersInstallation) {
      auto installation = std::make_shared<ScriptedInstallation>();
      if (c.downloadFails) installation->failWith(*c.downloadFails);
      engine.setInstallation(installation);
      // Replaces the step that marks the engine's model as installed with one that does nothing:
      // the download succeeds, but the check after it still finds no model.
      if (!c.installs) installation->onInstalled([] {});
    }
    engine.setInstallationRequestFails(c.requestFails);
    std::vector<std::pair<int64_t, int64_t>> seen;
    // The callback may run on a pool thread, so the list needs a lock.
    std::mutex mutex;
    std::string failure = failureOf(DeviceTranscriber::installModel(
        "en-US", 1ms,
        [&](int64_t completed, int64_t total) {
          std::lock_guard lock(mutex);
          seen.emplace_back(completed, total);
        },
        engine));
    EXPECT_EQ(failure, c.failure);
    std::lock_guard lock(mutex);
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.front(), std::make_pair(int64_t{0}, int64_t{0}));
  }
}

// Walks through the points where make can give up: no locale, no audio format, an analyzer that
// fails to prepare, and a format that cannot be converted to.
TEST(DeviceTranscriberModel, MakeFailures) {
  {
    ScriptedSpeechEngine engine;
    engine.setSupported("xx-XX", std::nullopt);
    EXPECT_EQ(failureOf(DeviceTranscriber::make("xx-XX", {}, false, false, true, nullptr, engine)),
              "This device cannot transcribe xx-XX.");
  }
  {
    ScriptedSpeechEngine engine;
    // The engine answers a request for en-GB with en-US, and the message names the locale it
    // settled on, not the one asked for.
    engine.setSupported("en-GB", "en-US");
    engine.setFormat(std::nullopt);
    EXPECT_EQ(failureOf(DeviceTranscriber::make("en-GB", {}, false, false, true, nullptr, engine)),
              "The speech model for en-US is not on this device.");
  }
  {
    ScriptedSpeechEngine engine;
    ScriptedAnalyzer::Behaviour behaviour;
    behaviour.prepareFails = "no room";
    engine.setAnalyzerBehaviour(behaviour);
    EXPECT_EQ(failureOf(DeviceTranscriber::make("en-US", {}, false, false, true, nullptr, engine)),
              "no room");
  }
  {
    // Audio the analyzer was not told about must never reach it.
    ScriptedSpeechEngine engine;
    // A sample rate that is not a number gives a format no converter can be made for; make must
    // fail here rather than hand back a transcriber.
    engine.setFormat(AudioFormat::standard(std::numeric_limits<double>::quiet_NaN(), 1));
    std::string failure =
        failureOf(DeviceTranscriber::make("en-US", {}, false, false, true, nullptr, engine));
    EXPECT_EQ(failure,
              "The speech analyzer's audio format cannot be made from the captured audio.");
  }
}

TEST(DeviceTranscriberModel, MakeInstallsAMissingModelAndPreparesTheAnalyzer) {
  ScriptedSpeechEngine engine;
  auto installation = std::make_shared<ScriptedInstallation>();
  engine.setInstallation(installation);
  auto transcriber = run(
      DeviceTranscriber::make("en-US", {"Brimlow", "standup"}, true, true, false, nullptr, engine));
  EXPECT_EQ(installation->downloads(), 1);
  // Asserted, not just expected, because the lines below index the first element.
  ASSERT_EQ(engine.moduleOptions().size(), 1u);
  EXPECT_TRUE(engine.moduleOptions()[0].fastResults);
  EXPECT_TRUE(engine.moduleOptions()[0].volatileResults);
  EXPECT_TRUE(engine.moduleOptions()[0].audioTimeRange);
  auto analyzer = engine.lastAnalyzer();
  EXPECT_EQ(analyzer->contextualStrings(), (std::vector<std::string>{"Brimlow", "standup"}));
  // The analyzer is prepared in the engine's own format, 16 kHz mono, not in the 48 kHz of the
  // capture.
  EXPECT_EQ(analyzer->preparedFormat(), AudioFormat::standard(16000, 1));
}

// Conversion is skipped only when the engine's format equals the capture format in full: 48 kHz
// mono in 16-bit integers still converts. Words so far are given exactly when volatile results are
// asked for, whatever the format.
TEST(DeviceTranscriberModel, FormatDecidesConversionAndVoiceWork) {
  struct Case {
    const char* name;
    AudioFormat format;
    bool volatileResults;
    bool converts;
    bool givesWords;
  };
  const Case cases[] = {
      {"16 kHz mono, volatile", AudioFormat::standard(16000, 1), true, true, true},
      {"16 kHz mono, settled only", AudioFormat::standard(16000, 1), false, true, false},
      {"the capture format", AudioFormat::standard(48000, 1), true, false, true},
      {"44.1 kHz stereo", AudioFormat{44100, 2, SampleFormat::float32, true}, true, true, true},
      {"48 kHz 16-bit", AudioFormat{48000, 1, SampleFormat::int16, false}, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSpeechEngine engine;
    engine.setFormat(c.format);
    auto transcriber =
        run(DeviceTranscriber::make("en-US", {}, false, c.volatileResults, true, nullptr, engine));
    EXPECT_EQ(transcriber->converts(), c.converts);
    EXPECT_EQ(transcriber->givesWordsSoFar(), c.givesWords);
    EXPECT_FALSE(transcriber->labelsVoices());
    EXPECT_EQ(transcriber->heardVoice(), std::nullopt);
    EXPECT_EQ(transcriber->speakerNow(), std::nullopt);
    // Without a labeler there is no voice to wait for, so the judgement counts as already made.
    EXPECT_TRUE(transcriber->judgedYet());
  }
}

}  // namespace
}  // namespace brimlow::testing
