/*
 * Stands in for a speech recogniser that runs from a script. The engine answers asset questions
 * from values set beforehand and makes analyzers; a started analyzer reads its input on a thread
 * of its own, records each buffer and pushes results into the stream of the module it was made
 * with. Cues go out while the input is read, then the results kept for the end, and then the
 * stream is finished. Tests and the reader thread share the recorded state under a mutex, which is
 * released before results are pushed.
 */
#include "tests/Support/ScriptedSpeechEngine.h"

#include <cmath>

#include "Platform/Speech/SpeechError.h"

namespace brimlow::testing {

using speech::AssetStatus;
using speech::MediaTime;
using speech::ResultItem;
using speech::SpeechResult;
using speech::TextRun;
using speech::TimeRange;

namespace {

// Both ends become ticks before the subtraction, so a word ending where the next one begins meets
// it on the same tick. At 16000, 0.01 to 0.02 seconds gives start 160 and duration 160.
TimeRange rangeOf(double from, double to, int32_t rate) {
  MediaTime start = MediaTime::fromSeconds(from, rate);
  MediaTime end = MediaTime::fromSeconds(to, rate);
  return TimeRange{start, MediaTime{end.value - start.value, rate}};
}

}  // namespace

SpeechResult speechResult(bool isFinal, const std::vector<ScriptedWord>& words, double from,
                          double to, int32_t rate) {
  SpeechResult result;
  result.isFinal = isFinal;
  for (size_t i = 0; i < words.size(); ++i) {
    // The space carries no time, so code that reads the runs meets untimed ones between the timed
    // words.
    if (i > 0) result.runs.push_back(TextRun{" ", std::nullopt});
    result.runs.push_back(TextRun{words[i].text, rangeOf(words[i].start, words[i].end, rate)});
  }
  // Only two negative bounds ask for the words' span: words at 0 to 0.01 and 0.01 to 0.02 give 0
  // to 0.02, and no words give an empty range at 0. A single negative bound is used as it stands.
  if (from < 0 && to < 0) {
    from = words.empty() ? 0 : words.front().start;
    to = words.empty() ? 0 : words.back().end;
  }
  result.range = rangeOf(from, to, rate);
  return result;
}

SpeechResult untimedResult(bool isFinal, const std::string& text, double from, double to,
                           int32_t rate) {
  SpeechResult result;
  result.isFinal = isFinal;
  result.runs.push_back(TextRun{text, std::nullopt});
  result.range = rangeOf(from, to, rate);
  return result;
}

// ---- ScriptedInstallation

void ScriptedInstallation::setProgress(int64_t completed, int64_t total) {
  completed_ = completed;
  total_ = total;
}

void ScriptedInstallation::failWith(std::string description) {
  std::lock_guard lock(mutex_);
  failure_ = std::move(description);
}

void ScriptedInstallation::onInstalled(std::function<void()> installed) {
  std::lock_guard lock(mutex_);
  installed_ = std::move(installed);
}

speech::InstallProgress ScriptedInstallation::progress() const {
  return {completed_.load(), total_.load()};
}

// Settles begun before the hold and reads the outcome after it, so a test can wait for the
// download to begin, then call failWith() or onInstalled() while it is held and still decide how
// it ends.
rt::Task<void> ScriptedInstallation::downloadAndInstall() {
  downloads_ += 1;
  begun.settle();
  if (holds_) {
    rt::OneShot<void> release = release_;
    co_await release;
  }
  std::optional<std::string> failure;
  std::function<void()> installed;
  {
    std::lock_guard lock(mutex_);
    failure = failure_;
    installed = installed_;
  }
  // Called with the mutex released, so the callback may use this object's setters, which lock it.
  // It runs before ended settles: whoever waits for ended finds the callback's work done.
  if (!failure && installed) installed();
  ended.settle();
  if (failure) throw speech::SpeechError(*failure);
}

// ---- ScriptedAnalyzer

ScriptedAnalyzer::ScriptedAnalyzer(std::shared_ptr<speech::TranscriptionModule> module,
                                   Behaviour behaviour)
    : module_(std::move(module)), behaviour_(std::move(behaviour)) {}

// The reader thread uses this object, so it must be over before the members go. Finishing the
// input wakes a reader blocked on it, even if the test never ended the stream. Both steps run
// without the mutex, because read() takes it on its way out and a join under the lock would hang.
ScriptedAnalyzer::~ScriptedAnalyzer() {
  std::optional<rt::Stream<speech::AnalyzerInput>> input;
  {
    std::lock_guard lock(mutex_);
    input = input_;
  }
  if (input) input->finish();
  if (reader_.joinable()) reader_.join();
}

void ScriptedAnalyzer::emit(ResultItem item) {
  module_->results.push(std::move(item));
}

// Sets ended_ before finishing the stream, which tells finalizeAndFinishThroughEndOfInput() that
// nothing is left to play or to finish.
void ScriptedAnalyzer::endResults() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
  }
  module_->results.finish();
}

// A result whose position has already been read goes out at once, but only when no cue is queued
// ahead of it. Cues keep the order of queueing, not of position: one for 100 queued behind one for
// 320 waits until 320 frames are read.
void ScriptedAnalyzer::playWhenFed(int64_t samples, ResultItem item) {
  bool now = false;
  {
    std::lock_guard lock(mutex_);
    if (cues_.empty() && fedFrames_ >= samples) {
      now = true;
    } else {
      cues_.emplace_back(samples, std::move(item));
    }
  }
  if (now) emit(std::move(item));
}

void ScriptedAnalyzer::playAtEnd(ResultItem item) {
  std::lock_guard lock(mutex_);
  atEnd_.push_back(std::move(item));
}

void ScriptedAnalyzer::setOnFinalize(OnFinalize onFinalize) {
  std::lock_guard lock(mutex_);
  onFinalize_ = std::move(onFinalize);
}

void ScriptedAnalyzer::releaseStart(std::optional<std::string> failure) {
  startRelease_.settle(std::move(failure));
}

std::optional<AudioFormat> ScriptedAnalyzer::preparedFormat() const {
  std::lock_guard lock(mutex_);
  return prepared_;
}

std::vector<std::string> ScriptedAnalyzer::contextualStrings() const {
  std::lock_guard lock(mutex_);
  return context_;
}

bool ScriptedAnalyzer::started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

bool ScriptedAnalyzer::finishRequested() const {
  std::lock_guard lock(mutex_);
  return finishRequested_;
}

int64_t ScriptedAnalyzer::fedFrames() const {
  std::lock_guard lock(mutex_);
  return fedFrames_;
}

size_t ScriptedAnalyzer::fedBuffers() const {
  std::lock_guard lock(mutex_);
  return fedFormats_.size();
}

std::vector<float> ScriptedAnalyzer::fedSamples() const {
  std::lock_guard lock(mutex_);
  return fed_;
}

std::vector<AudioFormat> ScriptedAnalyzer::fedFormats() const {
  std::lock_guard lock(mutex_);
  return fedFormats_;
}

std::vector<MediaTime> ScriptedAnalyzer::finalizeRequests() const {
  std::lock_guard lock(mutex_);
  return finalizes_;
}

// The condition runs with mutex_ held, so it must read the members directly; a getter such as
// fedFrames() would lock the same mutex again. Code that changes a member used in a condition has
// to notify changed_, or the waiter may sleep until its timeout.
bool ScriptedAnalyzer::waitUntil(std::chrono::milliseconds timeout,
                                 const std::function<bool()>& holds) {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, holds);
}

bool ScriptedAnalyzer::waitForFed(int64_t frames, std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&] { return fedFrames_ >= frames; });
}

bool ScriptedAnalyzer::waitForFinalizes(size_t count, std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&] { return finalizes_.size() >= count; });
}

bool ScriptedAnalyzer::waitForInputEnd(std::chrono::milliseconds timeout) {
  return waitUntil(timeout, [&] { return inputDone_; });
}

rt::Task<void> ScriptedAnalyzer::setContext(std::vector<std::string> contextualStrings) {
  // Thrown before anything is recorded, so contextualStrings() stays as it was after a scripted
  // failure.
  if (behaviour_.contextFails) throw speech::SpeechError(*behaviour_.contextFails);
  std::lock_guard lock(mutex_);
  context_ = std::move(contextualStrings);
  co_return;
}

rt::Task<void> ScriptedAnalyzer::prepareToAnalyze(AudioFormat format) {
  if (behaviour_.prepareFails) throw speech::SpeechError(*behaviour_.prepareFails);
  std::lock_guard lock(mutex_);
  prepared_ = format;
  co_return;
}

rt::Task<void> ScriptedAnalyzer::start(rt::Stream<speech::AnalyzerInput> input) {
  std::optional<std::string> failure = behaviour_.startFails;
  // A held start takes its outcome from releaseStart() alone: the value given there replaces
  // startFails, and a release without one lets the start succeed.
  if (behaviour_.startHeld) {
    rt::OneShot<std::optional<std::string>> release = startRelease_;
    failure = co_await release;
  }
  if (failure) {
    // The failure goes into the results as well as to the caller, and the results end, so a reader
    // of the module's stream isn't left waiting. No thread is made and started_ stays false.
    emit(speech::SpeechFailure{*failure});
    endResults();
    throw speech::SpeechError(*failure);
  }
  {
    std::lock_guard lock(mutex_);
    started_ = true;
    input_ = input;
  }
  // Created last, once input_ is stored for the destructor. Assigning over a running thread would
  // terminate the process, so an analyzer can be started successfully only once.
  reader_ = std::thread([this, input] { read(input); });
}

void ScriptedAnalyzer::read(rt::Stream<speech::AnalyzerInput> input) {
  while (auto item = input.nextBlocking()) {
    const PCMBuffer& buffer = item->buffer;
    std::vector<ResultItem> due;
    {
      std::lock_guard lock(mutex_);
      for (uint32_t i = 0; i < buffer.frameLength(); ++i) fed_.push_back(buffer.sample(i, 0));
      fedFrames_ += buffer.frameLength();
      fedFormats_.push_back(buffer.format());
      // Cues are checked after a whole buffer is counted. With buffers of 160 frames, a cue at 320
      // is not due after the first (160) and is due after the second (320); a cue at 200 also
      // waits for the second.
      while (!cues_.empty() && cues_.front().first <= fedFrames_) {
        due.push_back(std::move(cues_.front().second));
        cues_.pop_front();
      }
      changed_.notify_all();
    }
    // Pushed after the lock is released and the waiters are notified, so waitForFed() can return
    // slightly before a due result is in the stream.
    for (ResultItem& result : due) emit(std::move(result));
  }
  {
    std::lock_guard lock(mutex_);
    inputDone_ = true;
    changed_.notify_all();
  }
  // Settled after the last cue has been pushed, which keeps the results for the end behind every
  // cue that was played.
  inputEnded_.settle();
}

// The request is recorded before a scripted failure is thrown, so failed requests count in
// waitForFinalizes() too. The callback is copied under the lock and run outside it, so it may call
// the getters.
rt::Task<void> ScriptedAnalyzer::finalize(MediaTime through) {
  OnFinalize onFinalize;
  {
    std::lock_guard lock(mutex_);
    finalizes_.push_back(through);
    changed_.notify_all();
    onFinalize = onFinalize_;
  }
  if (behaviour_.finalizeFails) throw speech::SpeechError(*behaviour_.finalizeFails);
  if (onFinalize) {
    for (ResultItem& item : onFinalize(through)) emit(std::move(item));
  }
  co_return;
}

// Returns at once if the results have already ended, and ends them with a failure if start() never
// succeeded, since no reader would ever settle inputEnded_. Otherwise it waits for the input to
// finish, then for releaseEnd() if held, and only then plays what is queued, so playAtEnd() still
// works during the hold.
rt::Task<void> ScriptedAnalyzer::finalizeAndFinishThroughEndOfInput() {
  bool started = false;
  bool ended = false;
  {
    std::lock_guard lock(mutex_);
    finishRequested_ = true;
    started = started_;
    ended = ended_;
    changed_.notify_all();
  }
  if (ended) co_return;
  if (!started) {
    emit(speech::SpeechFailure{"The analyzer never started."});
    endResults();
    co_return;
  }
  rt::OneShot<void> inputEnded = inputEnded_;
  co_await inputEnded;
  if (endHeld_) {
    rt::OneShot<void> released = endRelease_;
    co_await released;
  }
  std::vector<ResultItem> atEnd;
  {
    std::lock_guard lock(mutex_);
    atEnd = std::move(atEnd_);
    atEnd_.clear();
  }
  for (ResultItem& item : atEnd) emit(std::move(item));
  endResults();
}

// ---- ScriptedSpeechEngine

ScriptedSpeechEngine::ScriptedSpeechEngine() {
  supported_["en-US"] = "en-US";
}

void ScriptedSpeechEngine::setAvailable(bool available) {
  std::lock_guard lock(mutex_);
  available_ = available;
}

void ScriptedSpeechEngine::setSupported(const std::string& asked,
                                        std::optional<std::string> supported) {
  std::lock_guard lock(mutex_);
  supported_[asked] = std::move(supported);
}

void ScriptedSpeechEngine::setStatuses(std::vector<AssetStatus> statuses) {
  // Keeps statuses_ from ever being empty, which status() relies on when it takes the front.
  if (statuses.empty()) statuses.push_back(AssetStatus::installed);
  std::lock_guard lock(mutex_);
  statuses_.assign(statuses.begin(), statuses.end());
}

void ScriptedSpeechEngine::setInstalledLocales(std::vector<std::string> locales) {
  std::lock_guard lock(mutex_);
  installed_ = std::move(locales);
}

void ScriptedSpeechEngine::setInstallation(std::shared_ptr<ScriptedInstallation> installation) {
  if (installation) {
    // The callback holds a plain pointer to this engine, so the engine must outlive any download
    // of the installation. It also replaces a callback set earlier; a test that wants its own
    // calls onInstalled() after this.
    installation->onInstalled([this] { setStatuses({AssetStatus::installed}); });
  }
  std::lock_guard lock(mutex_);
  installation_ = std::move(installation);
}

void ScriptedSpeechEngine::setInstallationRequestFails(std::optional<std::string> description) {
  std::lock_guard lock(mutex_);
  requestFails_ = std::move(description);
}

void ScriptedSpeechEngine::setFormat(std::optional<AudioFormat> format) {
  std::lock_guard lock(mutex_);
  format_ = format;
}

void ScriptedSpeechEngine::setAnalyzerBehaviour(ScriptedAnalyzer::Behaviour behaviour) {
  std::lock_guard lock(mutex_);
  behaviour_ = std::move(behaviour);
}

std::vector<std::shared_ptr<ScriptedAnalyzer>> ScriptedSpeechEngine::analyzers() const {
  std::lock_guard lock(mutex_);
  return analyzers_;
}

std::shared_ptr<ScriptedAnalyzer> ScriptedSpeechEngine::lastAnalyzer() const {
  std::lock_guard lock(mutex_);
  return analyzers_.empty() ? nullptr : analyzers_.back();
}

std::vector<speech::ModuleOptions> ScriptedSpeechEngine::moduleOptions() const {
  std::lock_guard lock(mutex_);
  return moduleOptions_;
}

int ScriptedSpeechEngine::statusQuestions() const {
  std::lock_guard lock(mutex_);
  return statusQuestions_;
}

int ScriptedSpeechEngine::installationRequests() const {
  std::lock_guard lock(mutex_);
  return installationRequests_;
}

bool ScriptedSpeechEngine::isAvailable() const {
  std::lock_guard lock(mutex_);
  return available_;
}

rt::Task<std::optional<std::string>> ScriptedSpeechEngine::supportedLocale(std::string locale) {
  std::lock_guard lock(mutex_);
  auto found = supported_.find(locale);
  // A locale that was never listed and one listed with nullopt get the same answer: not supported.
  co_return found == supported_.end() ? std::nullopt : found->second;
}

rt::Task<std::vector<std::string>> ScriptedSpeechEngine::installedLocales() {
  std::lock_guard lock(mutex_);
  co_return installed_;
}

std::shared_ptr<speech::TranscriptionModule> ScriptedSpeechEngine::makeModule(
    const std::string& locale, speech::ModuleOptions options) {
  std::lock_guard lock(mutex_);
  moduleOptions_.push_back(options);
  return std::make_shared<speech::TranscriptionModule>(locale, options);
}

rt::Task<AssetStatus> ScriptedSpeechEngine::status(std::shared_ptr<speech::TranscriptionModule>) {
  std::lock_guard lock(mutex_);
  statusQuestions_ += 1;
  AssetStatus answer = statuses_.front();
  // The last status is never removed. With supported and installed queued, three questions get
  // supported, installed, installed.
  if (statuses_.size() > 1) statuses_.pop_front();
  co_return answer;
}

rt::Task<std::shared_ptr<speech::InstallationRequest>> ScriptedSpeechEngine::installationRequest(
    std::shared_ptr<speech::TranscriptionModule>) {
  std::shared_ptr<speech::InstallationRequest> request;
  {
    std::lock_guard lock(mutex_);
    // Counted before the scripted failure, so installationRequests() includes requests that threw.
    installationRequests_ += 1;
    if (requestFails_) throw speech::SpeechError(*requestFails_);
    request = installation_;
  }
  co_return request;
}

rt::Task<std::optional<AudioFormat>> ScriptedSpeechEngine::bestAvailableAudioFormat(
    std::shared_ptr<speech::TranscriptionModule>, AudioFormat) {
  std::lock_guard lock(mutex_);
  co_return format_;
}

std::shared_ptr<speech::Analyzer> ScriptedSpeechEngine::makeAnalyzer(
    std::shared_ptr<speech::TranscriptionModule> module) {
  std::lock_guard lock(mutex_);
  // The analyzer gets its own copy of the behaviour, so setAnalyzerBehaviour() affects only
  // analyzers made afterwards. The engine's list keeps each analyzer, and its reader thread, alive
  // at least as long as the engine.
  auto analyzer = std::make_shared<ScriptedAnalyzer>(std::move(module), behaviour_);
  analyzers_.push_back(analyzer);
  return analyzer;
}

}  // namespace brimlow::testing
