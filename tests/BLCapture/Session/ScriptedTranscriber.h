// A transcriber for session tests: counts what it is fed, keeps its line callback for the test
// to call, and finishes when the test releases it.
#pragma once

#include <atomic>
#include <mutex>

#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/Task.h"
#include "tests/BLCapture/Session/BareTranscriber.h"

namespace brimlow::testing {

class ScriptedTranscriber : public BareTranscriber {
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
  bool labelsVoices() override { return labels_; }

 private:
  bool labels_;
  std::mutex mutex_;
  OnLine onLine_;
  rt::OneShot<void> release_;
};

}  // namespace brimlow::testing
