// Test doubles for capture-session tests: sources whose start is scripted with latches, a sink
// that collects everything in arrival order (and can hold frames back), an echo canceller that
// halves the microphone, and a clock the test advances by hand; plus signal makers.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <deque>
#include <exception>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "BLCapture/Audio/EchoCanceller.h"
#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/CaptureSink.h"
#include "BLCapture/Core/SessionClock.h"
#include "BLCapture/Core/SpeechStream.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/Task.h"
#include "Support/ManualClock.h"

namespace brimlow::testing {

// Serves `loop` on the calling thread until `shot` has settled; the shot must settle in one of
// the loop's jobs (a task launched on the loop).
template <typename T>
void serveUntilSettled(rt::RunLoop& loop, const rt::OneShot<T>& shot) {
  loop.serveUntil([&shot] { return shot.isSettled(); });
}

inline std::vector<float> tone(size_t count, float amplitude, double hz = 440) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) {
    samples[i] = amplitude * static_cast<float>(std::sin(2 * M_PI * hz * double(i) / 48000));
  }
  return samples;
}

// A signal whose every 20 ms frame has exactly the given RMS.
inline std::vector<float> steady(size_t count, float rms) {
  std::vector<float> samples(count);
  for (size_t i = 0; i < count; ++i) samples[i] = (i % 2 ? -rms : rms);
  return samples;
}

class ScriptedSource : public AudioSource {
 public:
  // Scripting, set before the session starts.
  bool holdStart = false;          // start() blocks until releaseStart()
  std::exception_ptr failWith;     // start() throws this (after any hold)
  std::vector<float> duringStart;  // delivered from inside start(), before it returns
  rt::Executor* wake = nullptr;    // told (with an empty job) when start() is entered

  rt::OneShot<void> startEntered;
  rt::OneShot<void> stopped;
  std::atomic<int> stops{0};

  void releaseStart() { release_.settle(); }

  void start(OnSamples onSamples) override {
    startEntered.settle();
    if (wake) wake->post([] {});
    if (holdStart) release_.wait();
    if (failWith) std::rethrow_exception(failWith);
    {
      std::lock_guard lock(mutex_);
      onSamples_ = onSamples;
    }
    if (!duringStart.empty()) onSamples(duringStart, 0);
  }
  void stop() override {
    stops += 1;
    stopped.settle();
  }
  void setOnRestart(OnRestart onRestart) override {
    std::lock_guard lock(mutex_);
    onRestart_ = std::move(onRestart);
  }

  void setOnMoved(OnMoved onMoved) override {
    std::lock_guard lock(mutex_);
    onMoved_ = std::move(onMoved);
  }

  // Names the device moved to, as the source's own thread would.
  void moveTo(const std::string& uid) {
    OnMoved callback;
    {
      std::lock_guard lock(mutex_);
      callback = onMoved_;
    }
    if (callback) callback(uid);
  }
  // Says, as the source's thread would, that the next buffer begins a new recording.
  void restart() {
    OnRestart callback;
    {
      std::lock_guard lock(mutex_);
      callback = onRestart_;
    }
    if (callback) callback();
  }

  // Calls the session's callback as the source's thread would.
  void deliver(std::span<const float> samples, uint64_t hostTime = 0) {
    OnSamples callback;
    {
      std::lock_guard lock(mutex_);
      callback = onSamples_;
    }
    if (callback) callback(samples, hostTime);
  }

 private:
  std::mutex mutex_;
  OnSamples onSamples_;
  OnRestart onRestart_;
  OnMoved onMoved_;
  rt::OneShot<void> release_;
};

class CollectingSink : public CaptureSink {
 public:
  struct End {
    int64_t channel, seq, t;
    bool operator==(const End&) const = default;
  };
  struct Notice {
    int64_t channel, t;
    std::string text;
    bool operator==(const Notice&) const = default;
  };
  using Item = std::variant<EncodedFrame, End, TranscribedLine, VoiceLabel, Notice>;

  explicit CollectingSink(bool keepsAudio = false) : keepsAudio_(keepsAudio) {}

  // Frames wait for this once it is set (a sink that falls behind).
  std::optional<rt::OneShot<void>> holdFrames;

  rt::Task<void> frame(EncodedFrame frame) override {
    if (holdFrames) {
      rt::OneShot<void> hold = *holdFrames;
      co_await hold;
    }
    add(std::move(frame));
  }
  void utteranceEnd(int64_t channel, int64_t seq, int64_t t) override { add(End{channel, seq, t}); }
  rt::Task<void> line(TranscribedLine line) override {
    add(std::move(line));
    co_return;
  }
  rt::Task<void> voiceLabel(VoiceLabel label) override {
    add(std::move(label));
    co_return;
  }
  void speaking(int64_t channel, int64_t t, const std::string& text,
                const std::optional<std::string>&) override {
    add(Notice{channel, t, text});
  }
  void words(int64_t channel, int64_t t, const std::string& text, bool,
             const std::optional<std::string>&) override {
    add(Notice{channel, t, text});
  }
  bool keepsAudio() const override { return keepsAudio_; }

  std::vector<Item> items() {
    std::lock_guard lock(mutex_);
    return items_;
  }
  std::vector<EncodedFrame> frames(int64_t channel) {
    std::vector<EncodedFrame> found;
    for (auto& item : items()) {
      if (auto* f = std::get_if<EncodedFrame>(&item); f && f->channel == channel)
        found.push_back(*f);
    }
    return found;
  }
  std::vector<End> ends(int64_t channel) {
    std::vector<End> found;
    for (auto& item : items()) {
      if (auto* e = std::get_if<End>(&item); e && e->channel == channel) found.push_back(*e);
    }
    return found;
  }
  size_t count() {
    std::lock_guard lock(mutex_);
    return items_.size();
  }

 private:
  void add(Item item) {
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
  }

  bool keepsAudio_;
  std::mutex mutex_;
  std::vector<Item> items_;
};

// Takes the reference as given, and gives the microphone back halved, in 960-sample frames.
class HalvingCanceller : public EchoCanceller {
 public:
  std::optional<Report> scripted;

  void addReference(std::span<const float> samples, uint64_t hostTime) override {
    std::lock_guard lock(mutex_);
    referenced_.insert(referenced_.end(), samples.begin(), samples.end());
    referenceTimes_.push_back(hostTime);
  }
  std::vector<std::vector<float>> process(std::span<const float> samples,
                                          uint64_t hostTime) override {
    std::lock_guard lock(mutex_);
    processTimes_.push_back(hostTime);
    for (float s : samples) pending_.push_back(s / 2);
    std::vector<std::vector<float>> frames;
    while (pending_.size() >= kFrameLength) {
      frames.emplace_back(pending_.begin(), pending_.begin() + kFrameLength);
      pending_.erase(pending_.begin(), pending_.begin() + kFrameLength);
    }
    return frames;
  }
  std::optional<Report> report() override {
    std::lock_guard lock(mutex_);
    return scripted;
  }
  void microphoneRestarted() override {
    std::lock_guard lock(mutex_);
    restarts_.push_back("microphone");
  }
  void referenceRestarted() override {
    std::lock_guard lock(mutex_);
    restarts_.push_back("reference");
  }

  std::vector<std::string> restarts() {
    std::lock_guard lock(mutex_);
    return restarts_;
  }

  std::vector<float> referenced() {
    std::lock_guard lock(mutex_);
    return referenced_;
  }
  std::vector<uint64_t> referenceTimes() {
    std::lock_guard lock(mutex_);
    return referenceTimes_;
  }
  std::vector<uint64_t> processTimes() {
    std::lock_guard lock(mutex_);
    return processTimes_;
  }

 private:
  std::mutex mutex_;
  std::vector<float> referenced_;
  std::vector<uint64_t> referenceTimes_;
  std::vector<uint64_t> processTimes_;
  std::vector<std::string> restarts_;
  std::deque<float> pending_;
};

// A detector that hears speech in every frame louder than `rms` (lets a gate have a level
// control).
class LoudnessSpeechStream : public SpeechStream {
 public:
  explicit LoudnessSpeechStream(float rms) : rms_(rms) {}
  float process(std::span<const float> frame) override {
    double sum = 0;
    for (float s : frame) sum += double(s) * s;
    return std::sqrt(sum / double(frame.size())) > rms_ ? 1.0f : 0.0f;
  }

 private:
  float rms_;
};

}  // namespace brimlow::testing
