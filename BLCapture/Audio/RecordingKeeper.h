// Keeps a live source's channel going while its recording is away, and moves the recording
// when its devices change. The recording's buffers pass through deliver(). When the sound
// server goes away the keeper hands on silence at the pace of the host clock, carrying on from
// the last buffer's host times, so the channel's packet numbers and capture times run on and
// its meter reads 0; meanwhile it reopens the recording, 0.25 s after the loss and then every
// 0.5 s, until the server is back: one log line for the loss and one for the return. When the
// recording's device goes (kDeviceGone) or the devices change, it asks the source at once to
// reopen on whatever device the source now wants; the source names the device in its own line,
// and silence fills the channel while no device is there. Each reopened recording is announced
// (setOnRestart) just before its first buffer, on the thread that delivers it.
//
//   auto keeper = std::make_shared<RecordingKeeper>("mic", onSamples, log);
//   keeper->setReopen([this, raw = keeper.get()](RecordingKeeper::Cause cause) {
//     engine->stop();
//     raw->bridgeNext();
//     return engine->start() ? RecordingKeeper::Reopened::noDevice
//                            : RecordingKeeper::Reopened::running;
//   });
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

#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/SessionClock.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow {

class RecordingKeeper {
 public:
  // Why the keeper asks for a reopen.
  enum class Cause {
    serverAway,      // the server went; the recording is to be made anew
    deviceGone,      // the recording's device went, or none was there at the last try
    devicesChanged,  // the recording runs, but devices came, went or the defaults changed
  };
  // What the reopen came to.
  enum class Reopened {
    running,   // a recording runs (possibly on another device)
    kept,      // nothing needed to change; the running recording goes on
    noDevice,  // the server answered, but there is no device to record
    noServer,  // the server did not answer
  };
  using Reopen = std::function<Reopened(Cause cause)>;
  using Log = std::function<void(const std::string& line)>;

  static constexpr std::chrono::milliseconds kFirstRetry{250};
  static constexpr std::chrono::milliseconds kLongestRetry{500};
  static constexpr std::chrono::milliseconds kSilenceChunk{10};

  // What the keeper runs on; tests hand in a clock they advance.
  struct Options {
    std::shared_ptr<SessionClock> clock;  // its timers, and the host clock silence keeps to
    std::shared_ptr<rt::SerialQueue> queue;
  };

  // `name` begins each log line ("mic", "tap").
  RecordingKeeper(std::string name, AudioSource::OnSamples onSamples, Log log,
                  Options options = {});
  ~RecordingKeeper();
  RecordingKeeper(const RecordingKeeper&) = delete;
  RecordingKeeper& operator=(const RecordingKeeper&) = delete;

  // Before the recording can fail. Runs on the keeper's queue.
  void setReopen(Reopen reopen) { reopen_ = std::move(reopen); }
  // Before the recording can deliver.
  void setOnRestart(AudioSource::OnRestart onRestart) { onRestart_ = std::move(onRestart); }

  // On the recording's thread: hands the buffer on and remembers where its time line ends.
  void deliver(std::span<const float> samples, uint64_t hostTime);
  // From a reopen, once the old recording has stopped: the next buffer begins a new recording,
  // and silence spans the time from the old one's end up to the next timed one.
  void bridgeNext() {
    recordings_.fetch_add(1);
    restarting_.store(true);
    reopening_.store(true);
  }
  // From the recording's thread, once per lost recording; the reason kDeviceGone means the
  // server is still there. A loss that comes from a recording already replaced is ignored.
  void lost(const std::string& reason);
  // From any thread: devices came or went, or the defaults changed.
  void devicesChanged();
  // Waits for a reopen under way; afterwards no reopen runs and no silence is delivered.
  // Never from the recording's thread.
  void stop();

  bool isAway() const { return away_.load(); }

 private:
  void serverLost();
  void goAway();
  void attempt(Cause cause);
  void afterAttempt(Reopened result);
  void tick();
  void fillSilence();
  void bridgeTo(uint64_t hostTime);
  void retry();
  void armRetry();
  void logReturn();

  std::string name_;
  AudioSource::OnSamples onSamples_;
  AudioSource::OnRestart onRestart_;
  Log log_;
  Reopen reopen_;
  std::shared_ptr<SessionClock> clock_;
  std::shared_ptr<rt::SerialQueue> queue_;
  // Host time just past the last sample handed on; 0 until a timed buffer came.
  std::atomic<uint64_t> end_{0};
  // Silence is handed on: no recording runs.
  std::atomic<bool> away_{false};
  // The new recording's first buffer is announced, and its first timed buffer bridged to.
  std::atomic<bool> restarting_{false};
  std::atomic<bool> reopening_{false};
  std::atomic<bool> stopped_{false};
  // Counts the reopened recordings, so that a loss is known to be the running one's.
  std::atomic<uint64_t> recordings_{0};
  // Touched on the queue only.
  bool serverAway_ = false;
  std::chrono::nanoseconds retryIn_ = kFirstRetry;
  std::chrono::nanoseconds lostAt_{0};
  SessionClock::Cancel cancelTick_;
  SessionClock::Cancel cancelRetry_;
};

}  // namespace brimlow
