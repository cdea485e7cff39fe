// A transcriber for session tests: counts what it is fed, keeps its line callback for the test
// to call, and finishes when the test releases it.
#pragma once

#include <atomic>
#include <mutex>

#include "BLCapture/Session/ChannelTranscriber.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::testing {

class ScriptedTranscriber : public ChannelTranscriber {
 public:
  explicit ScriptedTranscriber(bool labels = false) : labels_(labels) {}

  bool holdFinish = false;  // finish() waits for releaseFinish()
  std::atomic<int> frames{0};
  std::atomic<int> starts{0};
  rt::OneShot<void> finishBegun;
  rt::OneShot<void> finished;

  void releaseFinish() { release_.settle(); }
  OnLine onLine() {
    std::lock_guard lock(mutex_);
    return onLine_;
  }

  void start(int64_t, OnLine onLine, OnVoiceLabel) override {
    std::lock_guard lock(mutex_);
    onLine_ = std::move(onLine);
    starts += 1;
  }
  rt::Task<void> finish() override {
    finishBegun.settle();
    if (holdFinish) {
      rt::OneShot<void> release = release_;
      co_await release;
    }
    finished.settle();
  }
  void feed(std::span<const float>, int64_t) override { frames += 1; }
  void endUtterance() override {}
  std::string wordsSoFar() override { return ""; }
  bool givesWordsSoFar() override { return false; }
  void setOnWords(std::function<void(std::string)>) override {}
  bool labelsVoices() override { return labels_; }
  std::optional<std::string> speakerNow() override { return std::nullopt; }
  void speechResumed(int64_t) override {}
  void quiet(int64_t) override {}
  std::optional<HeardVoice> heardVoice() override { return std::nullopt; }
  std::string wordsSince(int64_t) override { return ""; }
  bool judgedYet() override { return true; }

 private:
  bool labels_;
  std::mutex mutex_;
  OnLine onLine_;
  rt::OneShot<void> release_;
};

}  // namespace brimlow::testing
