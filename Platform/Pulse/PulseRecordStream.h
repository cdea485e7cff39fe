// A record stream on one source of the sound server, read by a thread of its own so that the
// data handler never runs under libpulse's mainloop lock. Each chunk carries the host time of
// its first sample: CLOCK_MONOTONIC now minus the stream's latency, kept on the stream's sample
// clock (StreamTimeline), 0 before the first timing update. Chunks are whole blocks of the
// size the server is asked to post in (BlockGatherer), however small the pieces it posts, and
// the reading thread wakes only when a block is complete; meanwhile the mainloop thread rests
// rather than wake for every piece. A server or stream that fails while running is reported
// once through onFailure. The stream never moves to another source: when its source goes, or
// the server moves it all the same, the failure reads kDeviceGone.
//
//   PulseRecordStream stream(connection, "testmic", {PA_SAMPLE_FLOAT32LE, 48000, 1}, 480,
//                            "mic capture");
//   if (int32_t status = stream.connect(/*corked=*/false)) return status;
//   stream.start(
//       [](std::span<const float> interleaved, uint64_t hostTime) { ... },
//       [](const std::string& reason) { ... });
//   stream.stop();
#pragma once

#include <pulse/pulseaudio.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "Platform/Pulse/BlockGatherer.h"
#include "Platform/Pulse/PulseConnection.h"
#include "Platform/Pulse/StreamTimeline.h"

namespace brimlow {

class PulseRecordStream {
 public:
  using OnData = std::function<void(std::span<const float> interleaved, uint64_t hostTime)>;
  using OnFailure = std::function<void(const std::string& reason)>;

  // `spec` must be a float32 format; chunks are blocks of `blockFrames`, the fragment size the
  // server is asked for, except a short one where the time line breaks or the stream ends.
  PulseRecordStream(std::shared_ptr<PulseConnection> connection, std::string sourceName,
                    pa_sample_spec spec, uint32_t blockFrames, std::string threadName);
  ~PulseRecordStream();
  PulseRecordStream(const PulseRecordStream&) = delete;
  PulseRecordStream& operator=(const PulseRecordStream&) = delete;

  // Makes the stream and waits until it is ready; 0 or a negative error number.
  int32_t connect(bool corked);
  // Uncorks and starts the reading thread; 0 or a negative error number.
  int32_t start(OnData onData, OnFailure onFailure);
  // Joins the reading thread (no handler runs afterwards) and corks. Never from a handler.
  void stop();
  void disconnect();

  const pa_sample_spec& spec() const { return spec_; }

 private:
  void readLoop();
  // With the lock held: the next chunk copied into chunk_, or false when stopping or failed.
  bool takeChunk(uint64_t* hostTime, std::string* failure);
  uint64_t firstSampleTime();
  static void onReadable(pa_stream* stream, size_t readable, void* self);
  void watchMoves();
  std::string failureReason() const;
  void restWhileGathering(size_t readable);
  int32_t cork(bool corked);

  std::shared_ptr<PulseConnection> connection_;
  std::string sourceName_;
  pa_sample_spec spec_;
  uint32_t blockFrames_;
  std::string threadName_;
  pa_stream* stream_ = nullptr;
  bool stopping_ = false;  // guarded by the mainloop lock
  bool moved_ = false;     // guarded by the mainloop lock
  OnData onData_;
  OnFailure onFailure_;
  std::vector<float> chunk_;
  StreamTimeline timeline_;  // the reading thread's
  BlockGatherer gatherer_;   // the reading thread's
  // What must be readable before the reading thread is woken; guarded by the mainloop lock.
  size_t wakeBytes_ = 1;
  // Until when the mainloop thread rests; guarded by the mainloop lock.
  uint64_t restUntil_ = 0;
  std::thread reader_;
};

}  // namespace brimlow
