#include "BLCapture/Audio/RecordingKeeper.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "Platform/Devices/DeviceGone.h"

namespace brimlow {

namespace {

constexpr uint64_t kRate = 48000;
constexpr uint64_t kChunkNanos =
    std::chrono::duration_cast<std::chrono::nanoseconds>(RecordingKeeper::kSilenceChunk).count();
constexpr size_t kChunkSamples = size_t(kRate * kChunkNanos / 1'000'000'000);
// A keeper that fell further behind than this (a stalled machine) skips ahead instead.
constexpr uint64_t kLongestCatchUp = 1'000'000'000;
// Longer than a reopen can take: two waits on the server (PulseConnection::kTimeout).
constexpr uint64_t kLongestBridge = 15'000'000'000;

}  // namespace

RecordingKeeper::RecordingKeeper(std::string name, AudioSource::OnSamples onSamples, Log log,
                                 Options options)
    : name_(std::move(name)),
      onSamples_(std::move(onSamples)),
      log_(std::move(log)),
      clock_(options.clock ? std::move(options.clock) : SessionClock::system()),
      queue_(options.queue ? std::move(options.queue)
                           : std::make_shared<rt::SerialQueue>(name_ + " keeper")) {}

RecordingKeeper::~RecordingKeeper() {
  stop();
  // Jobs still queued see the keeper stopped and do nothing.
  queue_->sync([] {});
}

void RecordingKeeper::deliver(std::span<const float> samples, uint64_t hostTime) {
  if (restarting_.exchange(false) && onRestart_) onRestart_();
  if (hostTime != 0) {
    if (reopening_.exchange(false)) bridgeTo(hostTime);
    end_.store(hostTime + samples.size() * 1'000'000'000ull / kRate);
  }
  onSamples_(samples, hostTime);
}

// Making the recording anew takes a while, silent on the queue: silence spans that too, up to
// the new recording's first sample.
void RecordingKeeper::bridgeTo(uint64_t hostTime) {
  static const std::vector<float> silence(kChunkSamples, 0.0f);
  uint64_t end = end_.load();
  if (end == 0 || hostTime <= end || hostTime - end > kLongestBridge) return;
  while (end < hostTime) {
    const uint64_t samples =
        std::min<uint64_t>(kChunkSamples, (hostTime - end) * kRate / 1'000'000'000);
    if (samples == 0) break;
    onSamples_(std::span(silence).first(size_t(samples)), end);
    end += samples * 1'000'000'000 / kRate;
  }
}

void RecordingKeeper::lost(const std::string& reason) {
  if (stopped_.load()) return;
  const uint64_t recording = recordings_.load();
  queue_->post([this, reason, recording] {
    // A recording that failed as a reopen replaced it says nothing of the one running now.
    if (stopped_.load() || away_.load() || recording != recordings_.load()) return;
    if (reason == kDeviceGone) {
      goAway();
      attempt(Cause::deviceGone);
      return;
    }
    // Said at once: the return may be a long way off.
    if (log_) log_(name_ + ": the recording stopped (" + reason + ")");
    serverLost();
  });
}

void RecordingKeeper::devicesChanged() {
  queue_->post([this] {
    if (stopped_.load()) return;
    if (!away_.load()) {
      attempt(Cause::devicesChanged);
      return;
    }
    // A device may have come: try now rather than at the next retry.
    if (cancelRetry_) cancelRetry_();
    retry();
  });
}

void RecordingKeeper::serverLost() {
  goAway();
  serverAway_ = true;
  armRetry();
}

// Silence from now on, on the time line of the last buffer.
void RecordingKeeper::goAway() {
  away_.store(true);
  lostAt_ = clock_->now();
  retryIn_ = kFirstRetry;
  uint64_t expected = 0;
  end_.compare_exchange_strong(expected, clock_->hostTime());
  cancelTick_ = clock_->every(*queue_, kSilenceChunk, [this] { tick(); });
}

void RecordingKeeper::attempt(Cause cause) {
  if (away_.load()) fillSilence();
  afterAttempt(reopen_ ? reopen_(cause) : Reopened::noServer);
}

void RecordingKeeper::afterAttempt(Reopened result) {
  switch (result) {
    case Reopened::kept:
      return;
    case Reopened::running:
      if (away_.exchange(false) && cancelTick_) cancelTick_();
      if (serverAway_) logReturn();
      serverAway_ = false;
      return;
    case Reopened::noDevice:
      // The server is back, but the source has said there is nothing to record.
      serverAway_ = false;
      break;
    case Reopened::noServer:
      if (!serverAway_ && log_) {
        log_(name_ + ": the recording stopped (the sound server does not answer)");
      }
      serverAway_ = true;
      break;
  }
  reopening_.store(false);
  if (!away_.load()) goAway();
  armRetry();
}

void RecordingKeeper::logReturn() {
  const double seconds = std::chrono::duration<double>(clock_->now() - lostAt_).count();
  char text[64];
  std::snprintf(text, sizeof text, ": the recording is back after %.1f s", seconds);
  if (log_) log_(name_ + text);
}

void RecordingKeeper::armRetry() {
  cancelRetry_ = clock_->after(*queue_, retryIn_, [this] { retry(); });
  retryIn_ = std::min<std::chrono::nanoseconds>(retryIn_ * 2, kLongestRetry);
}

void RecordingKeeper::tick() {
  if (stopped_.load() || !away_.load()) return;
  fillSilence();
}

// Silence up to now in 10 ms buffers, each stamped where the last one ended.
void RecordingKeeper::fillSilence() {
  static const std::vector<float> silence(kChunkSamples, 0.0f);
  const uint64_t now = clock_->hostTime();
  uint64_t end = end_.load();
  if (now > end + kLongestCatchUp) end = now - kChunkNanos;
  while (end + kChunkNanos <= now) {
    onSamples_(silence, end);
    end += kChunkNanos;
  }
  end_.store(end);
}

void RecordingKeeper::retry() {
  if (stopped_.load() || !away_.load()) return;
  attempt(serverAway_ ? Cause::serverAway : Cause::deviceGone);
}

void RecordingKeeper::stop() {
  if (stopped_.load()) return;
  queue_->sync([this] {
    stopped_.store(true);
    away_.store(false);
    if (cancelTick_) cancelTick_();
    if (cancelRetry_) cancelRetry_();
  });
}

}  // namespace brimlow
