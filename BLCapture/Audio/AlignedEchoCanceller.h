// The echo canceller proper: keeps the reference and the microphone on one time line built
// from their buffers' host times and hands each 20 ms microphone frame, with the reference
// that covers it, to an EchoProcessor. A frame goes once its reference has arrived or once the
// microphone backlog reaches maxWait (then against whatever reference exists). When either
// recording is made anew, the first frame that reaches past the point of the change goes to a
// fresh processor (a new delay estimate, filter and coupling decision), with the older
// recording's samples in that frame silenced; frames wholly before it go as before.
//
// Threads: addReference from the reference source, process from the microphone's thread,
// report from anywhere. Lock order: state lock, then inbox lock; addReference takes only the
// inbox lock so the reference source never waits for echo processing.
//
//   AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(), 0.0, 0.3,
//                                  [] { return std::make_unique<ScriptedProcessor>(); });
#pragma once

#include <deque>
#include <functional>
#include <mutex>

#include "BLCapture/Audio/EchoCanceller.h"
#include "BLCapture/Audio/EchoProcessor.h"

namespace brimlow {

class AlignedEchoCanceller final : public EchoCanceller {
 public:
  static constexpr size_t kInboxLimit = 200;
  static constexpr size_t kReferenceLimit = 96000;  // 2 s

  // Makes the processor a restart takes; without one (or when it gives none) the old one goes on.
  using MakeProcessor = std::function<std::unique_ptr<EchoProcessor>()>;

  AlignedEchoCanceller(std::unique_ptr<EchoProcessor> processor, double lead, double maxWait,
                       MakeProcessor remake = {});

  void addReference(std::span<const float> samples, uint64_t hostTime) override;
  std::vector<std::vector<float>> process(std::span<const float> samples,
                                          uint64_t hostTime) override;
  void microphoneRestarted() override;
  void referenceRestarted() override;
  std::optional<Report> report() override;

  // Samples on one time line, starting at `start` seconds (absent until the first buffer).
  struct TimedLine {
    std::vector<float> samples;
    std::optional<double> start;

    double end() const;
    // Pads small gaps with zeros, lets newer samples replace overlapped ones, and restarts
    // the line on a jump of a second or more or an overlap reaching before its start. Gives
    // where on the line `more` begins.
    double append(std::span<const float> more, double time, bool untimed);
    void dropFront(size_t count);
    // Zeros what lies before `time`.
    void silenceBefore(double time);
    // The recording was made anew: the next samples appended begin the new one.
    void markRestart() { restarting = true; }
    // Once a frame ending at `frameEnd` reaches past the restart, zeros the older recording's
    // samples and answers true, once.
    bool takeRestartBefore(double frameEnd);

    bool restarting = false;
    std::optional<double> restartAt;

   private:
    double place(std::span<const float> more, double time, bool untimed);
  };

 private:
  struct InboxEntry {
    std::vector<float> samples;
    uint64_t hostTime;
    bool restart = false;  // no samples: the reference's recording was made anew here
  };

  bool mayProcessFrame();
  void restartIfDue();
  std::vector<float> processFrame();
  void drainInbox();
  std::vector<float> referenceChunk(double time) const;
  void trimReference(double before);
  Report takeReport(int64_t untimedInInbox);

  const double lead_;
  const double maxWait_;
  const MakeProcessor remake_;

  std::mutex inboxLock_;
  std::deque<InboxEntry> inbox_;

  std::mutex lock_;
  std::unique_ptr<EchoProcessor> processor_;
  TimedLine reference_;
  TimedLine microphone_;
  double inEnergy_ = 0;
  double outEnergy_ = 0;
  int64_t frames_ = 0;
  int64_t unreferenced_ = 0;
  double aheadSum_ = 0;
  int64_t aheadCount_ = 0;
  int64_t untimed_ = 0;
};

}  // namespace brimlow
