// A device transcriber over the scripted engine, with its lines, words and log lines collected
// for the test to wait on. The test thread plays the pipeline's queue.
//
//   TranscriberHarness h;                              // 48 kHz analyzer: positions = samples
//   h.make({.volatileResults = true});
//   h.feedFrames(10, /*t=*/1000);
//   h.analyzer()->emit(speechResult(true, {{"hi", 0.0, 0.1}}, -1, -1, 48000));
//   auto lines = h.awaitLines(1);
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "Platform/Runtime/WorkerPool.h"
#include "tests/Support/ScriptedSpeechEngine.h"

namespace brimlow::testing {

// Collects values from any thread; waits have deadlines so a test fails rather than hangs.
template <typename T>
class Collected {
 public:
  void add(T value) {
    std::lock_guard lock(mutex_);
    values_.push_back(std::move(value));
    changed_.notify_all();
  }
  std::vector<T> all() const {
    std::lock_guard lock(mutex_);
    return values_;
  }
  size_t size() const {
    std::lock_guard lock(mutex_);
    return values_.size();
  }
  // Waits for `value` among the values added from index `from` on.
  bool awaitContains(const T& value, size_t from,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
      return values_.size() > from &&
             std::find(values_.begin() + from, values_.end(), value) != values_.end();
    });
  }
  std::vector<T> await(size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return values_.size() >= count; });
    return values_;
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<T> values_;
};

// The transcriber's log hook is process-wide: every test reads the same collection.
inline Collected<std::string>& transcriberLog() {
  static Collected<std::string>* log = [] {
    auto* collected = new Collected<std::string>;
    DeviceTranscriber::log.set([collected](const std::string& line) { collected->add(line); });
    return collected;
  }();
  return *log;
}

struct HarnessOptions {
  bool volatileResults = false;
  bool finishes = true;
};

struct TranscriberHarness {
  explicit TranscriberHarness(std::optional<AudioFormat> format = AudioFormat::standard(48000, 1)) {
    engine.setFormat(format);
    transcriberLog();
  }

  ~TranscriberHarness() {
    if (transcriber && started) rt::blockingWait(rt::WorkerPool::shared(), transcriber->finish());
  }

  void make(HarnessOptions options = HarnessOptions()) {
    transcriber =
        rt::blockingWait(rt::WorkerPool::shared(),
                         DeviceTranscriber::make("en-US", {}, false, options.volatileResults,
                                                 options.finishes, nullptr, engine));
    transcriber->setOnWords([this](std::string text) { words.add(std::move(text)); });
  }

  void start(int64_t channel = 1) {
    started = true;
    transcriber->start(channel, [this](TranscribedLine line) -> rt::Task<void> {
      lines.add(std::move(line));
      co_return;
    });
  }

  std::shared_ptr<ScriptedAnalyzer> analyzer() { return engine.lastAnalyzer(); }

  // `count` frames of 20 ms at 48 kHz, the first at time `t`.
  void feedFrames(int count, int64_t t, float value = 0.1f) {
    std::vector<float> frame(960, value);
    for (int i = 0; i < count; ++i) transcriber->feed(frame, t + 20 * i);
  }

  void finish() {
    rt::blockingWait(rt::WorkerPool::shared(), transcriber->finish());
    started = false;
  }

  ScriptedSpeechEngine engine;
  std::shared_ptr<DeviceTranscriber> transcriber;
  bool started = false;
  Collected<TranscribedLine> lines;
  Collected<std::string> words;
};

// A result in seconds on a 48 kHz analyzer.
inline speech::SpeechResult final48(const std::vector<ScriptedWord>& words, double from = -1,
                                    double to = -1) {
  return speechResult(true, words, from, to, 48000);
}
inline speech::SpeechResult volatile48(const std::vector<ScriptedWord>& words, double from = -1,
                                       double to = -1) {
  return speechResult(false, words, from, to, 48000);
}

}  // namespace brimlow::testing
