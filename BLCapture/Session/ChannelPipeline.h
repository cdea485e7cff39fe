// All per-channel audio work of a capture run, on one serial queue of its own (whose thread the
// run's pipelines may share): the voice gate over the channel's 48 kHz samples, Opus packets
// numbered and timed on the capture clock, the transcriber's feed with speaking and words
// notices and pause handling, all reported as ChannelEvent values through one callback called
// on that queue.
//
//   ChannelPipeline::Settings settings;
//   settings.channel = 1;
//   settings.startSeq = 0;
//   settings.startMs = 0;
//   settings.frameMs = 20;                       // throws CaptureError when Opus cannot do it
//   ChannelPipeline pipeline(std::move(settings), [](const ChannelEvent& event) { ... });
//   pipeline.accept(samples);                    // from any thread; returns at once
//   pipeline.setEnabled(false);                  // pause: the gate switches off
//   int64_t last = pipeline.lastSeq();           // waits for the work queued before it
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "BLCapture/Audio/LevelControl.h"
#include "BLCapture/Core/ChannelEvent.h"
#include "BLCapture/Core/ChannelTranscriber.h"
#include "BLCapture/Core/SessionClock.h"
#include "BLCapture/Core/SpeechStream.h"
#include "BLCapture/Transcription/PauseVoices.h"

namespace brimlow {

namespace rt {
class QueueThread;
class SerialQueue;
}  // namespace rt

class ChannelPipeline {
 public:
  using OnEvent = std::function<void(const ChannelEvent&)>;

  static constexpr float kGateThreshold = 0.012f;
  static constexpr int64_t kPadFramesTranscribed = 50;
  static constexpr int64_t kPadFramesAudio = 15;
  static constexpr std::chrono::milliseconds kWordsEvery{50};
  static constexpr int64_t kSpeakingEveryMs = 500;
  static constexpr int64_t kPauseMs = 200;

  struct Settings {
    int64_t channel = 0;
    int64_t startSeq = 0;  // number of the first packet
    int64_t startMs = 0;   // capture time of the first frame, rounded down to 20 ms, at least 0
    int64_t frameMs = 20;  // packet length
    std::shared_ptr<ChannelTranscriber> transcriber;
    bool keepsAudio = false;                 // encode even with a transcriber
    std::optional<int64_t> padFrames;        // with a transcriber, else 50; without, always 15
    std::unique_ptr<SpeechStream> detector;  // nullptr: the energy rule decides
    bool normalizeLevel = false;             // a level control, when there is a detector
    float startGainDB = LevelControl::kStartGainDB;
    // Shared with the run's other pipelines; nullptr: a thread of its own, "capture.ch<N>".
    std::shared_ptr<rt::QueueThread> thread;
  };

  // Throws CaptureError::encoder when the channel encodes and the encoder cannot be made.
  // `clock` times the words flush; nullptr: SessionClock::system().
  ChannelPipeline(Settings settings, OnEvent onEvent, std::shared_ptr<SessionClock> clock = {});
  // Work already queued still runs; a pending words flush is cancelled, and words that come
  // later do nothing.
  ~ChannelPipeline();
  ChannelPipeline(const ChannelPipeline&) = delete;
  ChannelPipeline& operator=(const ChannelPipeline&) = delete;

  // From any thread: queues the samples for the gate and returns at once.
  void accept(std::vector<float> samples);
  void accept(std::span<const float> samples) {
    accept(std::vector(samples.begin(), samples.end()));
  }
  // From any thread: switches the gate off (pause) or on. Switching off drops a partial packet
  // and ends the transcriber's utterance without an utterance-end event.
  void setEnabled(bool enabled);

  // Synchronous reads through the queue; never call them from an event callback.
  std::optional<float> levelGain();  // absent without a level control
  int64_t lastSeq();                 // the last packet's number; start number - 1 before any
  std::optional<PauseVoices> currentPauseVoices();  // absent unless voices are labelled

  int64_t channel() const { return channel_; }
  bool encodes() const { return encodes_; }

 private:
  class Core;
  class Mailbox;

  int64_t channel_;
  bool encodes_;
  std::shared_ptr<Core> core_;
  std::unique_ptr<rt::SerialQueue> queue_;
  std::shared_ptr<Mailbox> mailbox_;
};

}  // namespace brimlow
