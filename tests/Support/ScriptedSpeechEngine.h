// A speech engine for tests: it answers the asset questions from a script (available, the
// supported locales, a sequence of statuses, an installation with progress the test moves),
// and its analyzers record what they are fed and which finalize positions they are asked for,
// and play results the test queues: at once, once the input reaches a position, at a finalize
// or at the end of the input (held there, when asked, until the test lets them go).
//
//   ScriptedSpeechEngine engine;                          // en-US installed, 16 kHz mono
//   engine.setStatuses({AssetStatus::supported, AssetStatus::installed});
//   auto making = DeviceTranscriber::make("en-US", {}, false, false, true, nullptr, engine);
//   std::shared_ptr<DeviceTranscriber> transcriber = co_await making;
//   auto analyzer = engine.lastAnalyzer();
//   analyzer->playWhenFed(16000, finalResult("hello", 0.2, 0.6));
//   analyzer->emit(volatileResult(...));                  // straight into the results
//   analyzer->waitForFed(32000);                          // blocks up to a deadline
//   EXPECT_EQ(analyzer->finalizeRequests().size(), 1u);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Runtime/OneShot.h"
#include "Platform/Speech/SpeechEngine.h"

namespace brimlow::testing {

// A word of a scripted result: its text and time range in seconds.
struct ScriptedWord {
  std::string text;
  double start = 0;
  double end = 0;
};

// Result values as an analyzer at `rate` gives them: words as timed runs with a space run
// between them, the range from `from` to `to` seconds (the words' span when both are negative).
speech::SpeechResult speechResult(bool isFinal, const std::vector<ScriptedWord>& words,
                                  double from = -1, double to = -1, int32_t rate = 16000);
// A result whose runs carry no time at all (one untimed run of `text`).
speech::SpeechResult untimedResult(bool isFinal, const std::string& text, double from, double to,
                                   int32_t rate = 16000);

// An installation the test steers: progress it sets, a download it may hold until released,
// and how the download ends.
class ScriptedInstallation final : public speech::InstallationRequest {
 public:
  void setProgress(int64_t completed, int64_t total);
  // The download waits until release() (or fails at once when set to fail).
  void holdDownload() { holds_ = true; }
  void release() { release_.settle(); }
  // The download throws a SpeechError with this description.
  void failWith(std::string description);
  // Called when the download succeeds (the engine marks the model installed by default).
  void onInstalled(std::function<void()> installed);

  int downloads() const { return downloads_; }
  // Settled when the download begins, and when it has ended (installed or failed).
  rt::OneShot<void> begun;
  rt::OneShot<void> ended;

  speech::InstallProgress progress() const override;
  rt::Task<void> downloadAndInstall() override;

 private:
  std::atomic<int64_t> completed_{0};
  std::atomic<int64_t> total_{0};
  std::atomic<bool> holds_{false};
  std::atomic<int> downloads_{0};
  rt::OneShot<void> release_;
  mutable std::mutex mutex_;
  std::optional<std::string> failure_;
  std::function<void()> installed_;
};

class ScriptedAnalyzer final : public speech::Analyzer {
 public:
  struct Behaviour {
    std::optional<std::string> startFails = std::nullopt;     // start() throws this
    bool startHeld = false;                                   // start() waits for releaseStart()
    std::optional<std::string> finalizeFails = std::nullopt;  // finalize() throws this
    std::optional<std::string> contextFails = std::nullopt;
    std::optional<std::string> prepareFails = std::nullopt;
  };
  // What a finalize request plays: the results to put out for it (none by default).
  using OnFinalize = std::function<std::vector<speech::ResultItem>(speech::MediaTime through)>;

  ScriptedAnalyzer(std::shared_ptr<speech::TranscriptionModule> module, Behaviour behaviour);
  ~ScriptedAnalyzer() override;

  // Puts a result (or a failure) into the module's results now.
  void emit(speech::ResultItem item);
  // Ends the results now, as an analyzer does after its input ended.
  void endResults();
  // Plays `item` once the analyzer has read `samples` frames of input (in order of queueing).
  void playWhenFed(int64_t samples, speech::ResultItem item);
  // Plays `item` after the input has ended, before the results end.
  void playAtEnd(speech::ResultItem item);
  void setOnFinalize(OnFinalize onFinalize);
  // Lets a held start() go on; it then fails when `failure` is given.
  void releaseStart(std::optional<std::string> failure = std::nullopt);
  // The results of the end of the input (and their end) wait for releaseEnd(), as a
  // recogniser short of time delivers them late.
  void holdEnd() { endHeld_ = true; }
  void releaseEnd() { endRelease_.settle(); }

  // What was asked and fed (safe from any thread).
  std::shared_ptr<speech::TranscriptionModule> module() const { return module_; }
  std::optional<AudioFormat> preparedFormat() const;
  std::vector<std::string> contextualStrings() const;
  bool started() const;
  bool finishRequested() const;
  int64_t fedFrames() const;
  size_t fedBuffers() const;
  // The first channel of every buffer read, joined.
  std::vector<float> fedSamples() const;
  std::vector<AudioFormat> fedFormats() const;
  std::vector<speech::MediaTime> finalizeRequests() const;
  // Block until the condition holds or `timeout` passes; true when it holds.
  bool waitForFed(int64_t frames, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForFinalizes(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool waitForInputEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  rt::Task<void> setContext(std::vector<std::string> contextualStrings) override;
  rt::Task<void> prepareToAnalyze(AudioFormat format) override;
  rt::Task<void> start(rt::Stream<speech::AnalyzerInput> input) override;
  rt::Task<void> finalize(speech::MediaTime through) override;
  rt::Task<void> finalizeAndFinishThroughEndOfInput() override;

 private:
  void read(rt::Stream<speech::AnalyzerInput> input);
  bool waitUntil(std::chrono::milliseconds timeout, const std::function<bool()>& holds);

  std::shared_ptr<speech::TranscriptionModule> module_;
  Behaviour behaviour_;
  rt::OneShot<std::optional<std::string>> startRelease_;
  rt::OneShot<void> inputEnded_;
  std::atomic<bool> endHeld_{false};
  rt::OneShot<void> endRelease_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<AudioFormat> prepared_;
  std::vector<std::string> context_;
  bool started_ = false;
  bool finishRequested_ = false;
  bool ended_ = false;
  bool inputDone_ = false;
  int64_t fedFrames_ = 0;
  std::vector<float> fed_;
  std::vector<AudioFormat> fedFormats_;
  std::vector<speech::MediaTime> finalizes_;
  std::deque<std::pair<int64_t, speech::ResultItem>> cues_;
  std::vector<speech::ResultItem> atEnd_;
  OnFinalize onFinalize_;
  std::optional<rt::Stream<speech::AnalyzerInput>> input_;
  std::thread reader_;
};

class ScriptedSpeechEngine final : public speech::SpeechEngine {
 public:
  // en-US supported and installed, analyzers at 16 kHz mono float.
  ScriptedSpeechEngine();

  void setAvailable(bool available);
  // The supported equivalent of `asked`; nullopt: none.
  void setSupported(const std::string& asked, std::optional<std::string> supported);
  // Statuses answered in turn; the last one is kept for every later question.
  void setStatuses(std::vector<speech::AssetStatus> statuses);
  void setInstalledLocales(std::vector<std::string> locales);
  // nullptr: nothing needs installing.
  void setInstallation(std::shared_ptr<ScriptedInstallation> installation);
  void setInstallationRequestFails(std::optional<std::string> description);
  // nullopt: the model is not there.
  void setFormat(std::optional<AudioFormat> format);
  void setAnalyzerBehaviour(ScriptedAnalyzer::Behaviour behaviour);

  std::vector<std::shared_ptr<ScriptedAnalyzer>> analyzers() const;
  std::shared_ptr<ScriptedAnalyzer> lastAnalyzer() const;
  std::vector<speech::ModuleOptions> moduleOptions() const;
  int statusQuestions() const;
  int installationRequests() const;

  bool isAvailable() const override;
  rt::Task<std::optional<std::string>> supportedLocale(std::string locale) override;
  rt::Task<std::vector<std::string>> installedLocales() override;
  std::shared_ptr<speech::TranscriptionModule> makeModule(const std::string& locale,
                                                          speech::ModuleOptions options) override;
  rt::Task<speech::AssetStatus> status(std::shared_ptr<speech::TranscriptionModule>) override;
  rt::Task<std::shared_ptr<speech::InstallationRequest>> installationRequest(
      std::shared_ptr<speech::TranscriptionModule>) override;
  rt::Task<std::optional<AudioFormat>> bestAvailableAudioFormat(
      std::shared_ptr<speech::TranscriptionModule>, AudioFormat) override;
  std::shared_ptr<speech::Analyzer> makeAnalyzer(
      std::shared_ptr<speech::TranscriptionModule> module) override;

 private:
  mutable std::mutex mutex_;
  bool available_ = true;
  std::map<std::string, std::optional<std::string>> supported_;
  std::deque<speech::AssetStatus> statuses_{speech::AssetStatus::installed};
  std::vector<std::string> installed_{"en-US"};
  std::shared_ptr<ScriptedInstallation> installation_;
  std::optional<std::string> requestFails_;
  std::optional<AudioFormat> format_ = AudioFormat::standard(16000, 1);
  ScriptedAnalyzer::Behaviour behaviour_;
  std::vector<std::shared_ptr<ScriptedAnalyzer>> analyzers_;
  std::vector<speech::ModuleOptions> moduleOptions_;
  int statusQuestions_ = 0;
  int installationRequests_ = 0;
};

}  // namespace brimlow::testing
