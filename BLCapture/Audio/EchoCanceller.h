// Removes the computer's sound (the reference) from the microphone before the microphone's
// pipeline sees it. The session holds one per run through this interface, feeds it from two
// source threads and asks for a report from the main thread; tests can stand in their own.
//
//   auto canceller = EchoCanceller::make(/*noiseSuppression=*/true, /*lead=*/0, /*maxWait=*/0.3);
//   if (!canceller) report("echo: ...");                 // the processor could not be made
//   canceller->addReference(speakerSamples, hostTime);    // system-audio thread
//   for (auto& frame : canceller->process(micSamples, hostTime)) queue(frame);  // 960 each
//   if (auto r = canceller->report()) log(r->reductionDB);                     // main thread
//   canceller->microphoneRestarted();   // the microphone's recording was made anew
//   EchoCanceller::log.set(sendLine);   // one line each time the echo coupling changes
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "BLCapture/Core/LogHook.h"

namespace brimlow {

class EchoCanceller {
 public:
  static constexpr int32_t kSampleRate = 48000;
  static constexpr size_t kFrameLength = 960;
  static constexpr int32_t kStreamDelayMs = 10;

  struct Report {
    double reductionDB = 0;
    int64_t frames = 0;
    int64_t unreferenced = 0;
    std::optional<double> aheadMs;
    int64_t untimed = 0;
    std::optional<double> erleDB;
    std::optional<int64_t> delayMs;
  };

  // Lines on what happens to the microphone when the echo coupling changes, sent from the
  // microphone's thread.
  static LogHook log;

  // Over WebRTC's AEC3; nullptr when its processor cannot be made. With noise suppression the
  // microphone takes AEC3's output only while the computer's sound echoes into it, and noise
  // suppression alone otherwise. `lead`: how much later on the time line a frame's reference
  // is taken; `maxWait`: the longest microphone backlog that waits for its reference (seconds).
  static std::unique_ptr<EchoCanceller> make(bool noiseSuppression, double lead, double maxWait);

  virtual ~EchoCanceller() = default;

  // Reference buffers (the computer's sound) with their host times, 0 when untimed. Never
  // waits for echo processing.
  virtual void addReference(std::span<const float> samples, uint64_t hostTime) = 0;
  // Microphone buffers; gives every frame (frameLength echo-cancelled samples) now ready.
  virtual std::vector<std::vector<float>> process(std::span<const float> samples,
                                                  uint64_t hostTime) = 0;
  // A recording made anew (on another device, or once the sound server is back), said on its
  // own thread between the old recording's last buffer and the new one's first: the alignment
  // starts afresh there, and no frame pairs the old recording's audio with the new one's.
  // Neither waits for echo processing.
  virtual void microphoneRestarted() = 0;
  virtual void referenceRestarted() = 0;
  // What was done since the last report; nothing when no frame with any energy was processed
  // (the counters then carry on).
  virtual std::optional<Report> report() = 0;
};

}  // namespace brimlow
