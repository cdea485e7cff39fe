// The spine of a capture run. Lives on the main loop: starts each channel's transcriber,
// pipeline and source (the source raced against a time-out), routes the sources' samples
// through the echo canceller into the pipelines (and tells it of recordings made anew), hands
// frames and utterance ends to the sink in order, keeps levels, tallies and speech time, writes
// a report every five seconds, and pauses, resumes and stops the run.
//
//   auto session = CaptureSession::make(channels, sink, 15s);
//   session->setOnReport([](const std::string& line) { log(line); });
//   rt::Task<void> starting =
//       session->start({.seqs = seqs, .startMs = 0, .gains = oldGains, .frameMs = 20});
//   co_await starting;
//   session->pause();
//   auto gains = session->gains();        // before stop: carried into the next session
//   rt::Task<void> stopping = session->stop();
//   co_await stopping;                    // transcribers finished and frames delivered, <= 4 s
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "BLCapture/Audio/EchoCanceller.h"
#include "BLCapture/Core/CaptureChannel.h"
#include "BLCapture/Core/CaptureSink.h"
#include "BLCapture/Core/ChannelEvent.h"
#include "BLCapture/Core/SessionClock.h"
#include "BLCapture/Core/SpeechStream.h"
#include "BLCapture/Session/ChannelCounters.h"
#include "BLCapture/Session/SessionLevels.h"
#include "BLCapture/Session/SessionReport.h"
#include "BLCapture/Transcription/PauseVoices.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/RunChecker.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {
namespace rt {
class QueueThread;
}

class ChannelPipeline;
class ChannelTranscriber;
class FrameDelivery;

class CaptureSession : public std::enable_shared_from_this<CaptureSession> {
 public:
  using OnReport = std::function<void(const std::string& text)>;
  using OnSustainedSpeech = std::function<void(int64_t channel)>;
  using OnLine = std::function<void(const TranscribedLine& line)>;
  using OnVoiceLabel = std::function<void(const VoiceLabel& label)>;
  using MakeCanceller = std::function<std::unique_ptr<EchoCanceller>(
      bool noiseSuppression, double leadSeconds, double maxWaitSeconds)>;
  using MakeDetector = std::function<std::unique_ptr<SpeechStream>()>;

  static constexpr std::chrono::seconds kReportEvery{5};
  static constexpr std::chrono::seconds kFinishWithin{4};
  static constexpr int64_t kSustainedSpeechMs = 3000;
  static constexpr float kStartGainDB = 20;

  // What the session runs on; every field has a default for the real run.
  struct Options {
    rt::Executor* main = nullptr;         // rt::mainLoop()
    rt::Executor* deliverOn = nullptr;    // where the frame delivery drains: the worker pool
    std::shared_ptr<SessionClock> clock;  // SessionClock::system()
    MakeCanceller makeCanceller;          // EchoCanceller::make
    MakeDetector makeDetector;            // none: the gates decide by energy
    std::chrono::nanoseconds reportEvery = kReportEvery;
    std::chrono::nanoseconds finishWithin = kFinishWithin;
  };

  struct StartArgs {
    std::map<int64_t, int64_t> seqs = {};  // first packet number per channel, else 0
    int64_t startMs = 0;                   // capture time of the first gate frame
    std::map<int64_t, float> gains = {};   // start gain (dB) per channel, else 20
    int64_t frameMs = 20;                  // Opus packet length
    bool startPaused = false;              // gates off before any source starts
  };

  static std::shared_ptr<CaptureSession> make(std::vector<CaptureChannel> channels,
                                              std::shared_ptr<CaptureSink> sink,
                                              std::chrono::nanoseconds startTimeout);
  static std::shared_ptr<CaptureSession> make(std::vector<CaptureChannel> channels,
                                              std::shared_ptr<CaptureSink> sink,
                                              std::chrono::nanoseconds startTimeout,
                                              Options options);

  // Everything below runs on the main executor; the state-changing calls check it.

  // Returns once every source has started; throws the first source's or encoder's error. Does
  // nothing while running or starting.
  rt::Task<void> start(StartArgs args);
  void pause();
  void resume();
  // Whether a stop waits for the transcribers' last lines, or only for the frames.
  enum class Lines { waitFor, finishInBackground };
  // Stops the sources, drops the pipelines, then waits, at most finishWithin in all, for the
  // transcribers to finish (unless told not to; transcribersFinished() tells when they have)
  // and for every frame and utterance end to reach the sink.
  rt::Task<void> stop(Lines lines = Lines::waitFor);
  // A stop that waits for nothing.
  void stopNow();
  // Settled once every transcriber a stop finished has returned from its finish, also when
  // that took longer than the stop waited.
  rt::OneShot<void> transcribersFinished() const { return transcribersFinished_; }

  // Level-control gain (dB) of each pipeline that has one; read before stop().
  std::map<int64_t, float> gains();

  void setOnReport(OnReport onReport) { onReport_ = std::move(onReport); }
  void setOnSustainedSpeech(OnSustainedSpeech onSpoken) {
    onSustainedSpeech_ = std::move(onSpoken);
  }
  void setOnLine(OnLine onLine) { onLine_ = std::move(onLine); }
  void setOnVoiceLabel(OnVoiceLabel onLabel) { onVoiceLabel_ = std::move(onLabel); }

  bool isRunning() const { return isRunning_; }
  bool isPaused() const { return isPaused_; }
  bool isStarting() const { return isStarting_; }
  bool talkWhilePaused() const { return talkWhilePaused_; }
  float level() const { return level_; }
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<CaptureChannel>& channels() const { return channels_; }
  const std::map<int64_t, float>& levels() const { return levels_; }
  const std::map<int64_t, float>& rmsLevels() const { return rmsLevels_; }
  // The current report period's counts of every channel.
  std::map<int64_t, ChannelTally> tally() const;
  std::map<int64_t, int64_t> speechMs() const;
  const std::set<int64_t>& spoken() const { return spoken_; }
  const std::map<int64_t, PauseVoices>& pauseVoices() const { return pauseVoices_; }
  bool hasCanceller() const { return canceller_ != nullptr; }
  size_t pipelineCount() const { return pipelines_.size(); }

  // Writes one report now (the report loop calls it every reportEvery).
  void report();

  struct Key;  // keeps construction to make()
  CaptureSession(const Key&, std::vector<CaptureChannel> channels,
                 std::shared_ptr<CaptureSink> sink, std::chrono::nanoseconds startTimeout,
                 Options options);
  ~CaptureSession();

 private:
  using Transcribers = std::vector<std::shared_ptr<ChannelTranscriber>>;

  void makeCanceller();
  std::shared_ptr<ChannelPipeline> makePipeline(const CaptureChannel& channel,
                                                const StartArgs& args,
                                                std::shared_ptr<FrameDelivery> delivery,
                                                std::shared_ptr<rt::QueueThread> thread);
  AudioSource::OnSamples samplesCallback(const CaptureChannel& channel,
                                         const std::shared_ptr<ChannelPipeline>& pipeline);
  AudioSource::OnRestart restartCallback(const CaptureChannel& channel) const;
  bool isEchoReference(const CaptureChannel& channel) const;
  rt::Task<void> failStart(std::exception_ptr failure,
                           std::vector<std::shared_ptr<AudioSource>> started,
                           Transcribers transcribers);
  Transcribers transcribers() const;
  void tearDown();
  rt::Task<void> windDown(Transcribers transcribers, Lines lines = Lines::waitFor);

  void scheduleReport();
  void cancelReport();
  std::string channelSummary(const CaptureChannel& channel, const ChannelTally& tally);

  // Main-thread notes from the sources and pipelines.
  void noteLevel(int64_t channel, float rms);
  void noteSustainedSpeech(int64_t channel);
  // The channel's counts and peak so far; its next report period starts from zero.
  ChannelTally takeTally(int64_t channel);
  bool isTheirs(int64_t channel) const;

  static void route(const ChannelEvent& event, bool hasTranscriber,
                    const std::weak_ptr<CaptureSession>& session, rt::Executor& main,
                    int64_t frameMs, FrameDelivery& delivery, CaptureSink& sink,
                    ChannelCounters& counters);
  static rt::Task<void> deliverLine(std::shared_ptr<CaptureSink> sink,
                                    std::weak_ptr<CaptureSession> session, rt::Executor* main,
                                    TranscribedLine line);
  static rt::Task<void> deliverVoiceLabel(std::shared_ptr<CaptureSink> sink,
                                          std::weak_ptr<CaptureSession> session, rt::Executor* main,
                                          VoiceLabel label);

  rt::Executor& main_;
  const rt::RunChecker onMain_ = rt::RunChecker::onLoop(main_);
  rt::Executor& deliverOn_;
  std::shared_ptr<SessionClock> clock_;
  MakeCanceller makeCanceller_;
  MakeDetector makeDetector_;
  const std::chrono::nanoseconds reportEvery_;
  const std::chrono::nanoseconds finishWithin_;

  bool isRunning_ = false;
  bool isPaused_ = false;
  float level_ = 0;
  std::optional<std::string> error_;
  bool talkWhilePaused_ = false;
  PausedTalk pausedTalk_;
  const std::vector<CaptureChannel> channels_;
  const std::shared_ptr<CaptureSink> sink_;
  std::map<int64_t, std::shared_ptr<ChannelPipeline>> pipelines_;
  std::map<int64_t, float> levels_;
  std::map<int64_t, float> rmsLevels_;
  // Made with the session, one per channel; the sources' callbacks and pipelines share them.
  std::map<int64_t, std::shared_ptr<ChannelCounters>> counters_;
  std::map<int64_t, float> peaks_;  // of the current report period
  SessionClock::Cancel cancelReportTimer_;
  OnReport onReport_;
  OnSustainedSpeech onSustainedSpeech_;
  OnLine onLine_;
  OnVoiceLabel onVoiceLabel_;
  std::set<int64_t> spoken_;
  std::shared_ptr<EchoCanceller> canceller_;
  bool isStarting_ = false;
  const std::chrono::nanoseconds startTimeout_;
  std::map<int64_t, PauseVoices> pauseVoices_;
  std::optional<rt::OneShot<void>> drained_;  // of the current run's frame delivery
  rt::OneShot<void> transcribersFinished_;
};

}  // namespace brimlow
