// Keeps a live source's channel going while its sound server is away. The recording's buffers
// pass through deliver(); when the recording is lost the keeper hands on silence at the pace
// of the host clock, carrying on from the last buffer's host times, so the channel's packet
// numbers and capture times run on and its meter reads 0. Meanwhile it reopens the recording,
// 0.5 s after the loss and then at doubling intervals up to 2 s, until the server is back. One
// log line for each loss and one for each return.
//
//   auto keeper = std::make_shared<RecordingKeeper>("mic", onSamples, log);
//   keeper->setReopen([this] { engine->stop(); return !engine->start(); });
//   engine->start(/*data*/ [keeper](auto samples, uint64_t t) { keeper->deliver(samples, t); },
//                 /*failure*/ [keeper](const std::string& why) { keeper->lost(why); });
//   keeper->stop();   // before the recording is torn down: no reopen or silence after it
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "BLCapture/Session/AudioSource.h"
#include "BLCapture/Session/SessionClock.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow {

class RecordingKeeper {
 public:
  // Tears the lost recording down and starts it anew; true when it runs again.
  using Reopen = std::function<bool()>;
  using Log = std::function<void(const std::string& line)>;

  static constexpr std::chrono::milliseconds kFirstRetry{500};
  static constexpr std::chrono::milliseconds kLongestRetry{2000};
  static constexpr std::chrono::milliseconds kSilenceChunk{10};

  // What the keeper runs on; tests hand in a clock they advance and a host clock of their own.
  struct Options {
    std::shared_ptr<SessionClock> clock;
    std::function<uint64_t()> hostNow;
    std::shared_ptr<rt::SerialQueue> queue;
  };

  // `name` begins each log line ("mic", "tap").
  RecordingKeeper(std::string name, AudioSource::OnSamples onSamples, Log log,
                  Options options = {});
  ~RecordingKeeper();
  RecordingKeeper(const RecordingKeeper&) = delete;
  RecordingKeeper& operator=(const RecordingKeeper&) = delete;

  // Before the recording can fail.
  void setReopen(Reopen reopen) { reopen_ = std::move(reopen); }

  // On the recording's thread: hands the buffer on and remembers where its time line ends.
  void deliver(std::span<const float> samples, uint64_t hostTime);
  // From any thread, once per lost recording.
  void lost(const std::string& reason);
  // Waits for a reopen under way; afterwards no reopen runs and no silence is delivered.
  // Never from the recording's thread.
  void stop();

  bool isAway() const { return away_.load(); }

 private:
  void goAway();
  void tick();
  void fillSilence();
  void bridgeTo(uint64_t hostTime);
  void retry();
  void armTick();
  void armRetry();

  std::string name_;
  AudioSource::OnSamples onSamples_;
  Log log_;
  Reopen reopen_;
  std::shared_ptr<SessionClock> clock_;
  std::function<uint64_t()> hostNow_;
  std::shared_ptr<rt::SerialQueue> queue_;
  // Host time just past the last sample handed on; 0 until a timed buffer came.
  std::atomic<uint64_t> end_{0};
  std::atomic<bool> away_{false};
  // Set while a reopen runs: the new recording's first timed buffer is bridged to.
  std::atomic<bool> reopening_{false};
  std::atomic<bool> stopped_{false};
  // Touched on the queue only.
  std::chrono::nanoseconds retryIn_ = kFirstRetry;
  std::chrono::nanoseconds lostAt_{0};
  SessionClock::Cancel cancelTick_;
  SessionClock::Cancel cancelRetry_;
};

}  // namespace brimlow
