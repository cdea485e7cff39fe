// The shell-driven state machine of one capture run, on the main loop: opens the sources,
// builds and starts a capture session with its sink, keeps the levels and status timers,
// pauses, resumes and stops the session, writes the end-of-run summaries and ends the run.
// Every outcome goes out as packets; no operation fails towards its caller.
//
//   CaptureService service(options.source, out, /*oneShot=*/false);
//   CommandLoop loop(service, out, rt::mainLoop());      // hands it the shell's commands
//   loop.start();
//   rt::Task<void> quitting = service.quitDone();
//   co_await quitting;
//
// States: idle (nothing open), armed (sources open), running (a session runs). An open or
// start that is under way counts as running for every other open or start, and a stop or quit
// waits for it to finish first, so no session is ever left without someone to stop it; a
// stop that comes while another is under way joins it (one status, one ended packet). When the
// running microphone moves to another device by itself (its device went, or came back), an
// opened packet marked "moved" names the device recording now.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BLCapture/Core/ChannelTranscriber.h"
#include "BLCapture/Core/SessionClock.h"
#include "BLCapture/Session/CaptureSession.h"
#include "BLCapture/Transcription/PauseVoices.h"
#include "BrimlowHelper/CaptureOptions.h"
#include "BrimlowHelper/CommandLoop.h"
#include "BrimlowHelper/CommandPayloads.h"
#include "BrimlowHelper/OpenSources.h"
#include "BrimlowHelper/ProcessStats.h"
#include "BrimlowHelper/RunSummaries.h"
#include "BrimlowHelper/TranscriberChoice.h"
#include "BrimlowHelper/WireOut.h"
#include "BrimlowHelper/WireSink.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/SafetyFlag.h"

namespace brimlow {

class CaptureService final : public CommandTarget {
 public:
  using Mode = CaptureCommand::Mode;
  enum class State { idle, armed, running };

  static constexpr std::chrono::seconds kStartTimeout{15};
  static constexpr std::chrono::milliseconds kLevelsEvery{100};
  static constexpr std::chrono::seconds kStatusEvery{10};
  static constexpr std::chrono::seconds kTranscribedWithin{4};
  // How long a start or quit waits for the lines of a stopped run's transcribers that were
  // not done when the stop stopped waiting.
  static constexpr std::chrono::seconds kLateLinesWithin{10};

  // What the service runs on; every field has a default for the real run.
  struct Environment {
    rt::Executor* main = nullptr;            // rt::mainLoop()
    rt::Executor* measureOn = nullptr;       // where the status is measured: the worker pool
    std::shared_ptr<SessionClock> clock;     // SessionClock::system(): timers and waits
    std::optional<SourceMaker> sources;      // SourceMaker::system()
    CaptureSession::Options session;         // handed to every session; main from above
    std::function<ProcessStats()> measure;   // ProcessStats::measure
    std::function<bool()> detectorLoaded;    // whether SpeechDetector::shared() exists
    speech::SpeechEngine* speech = nullptr;  // speech::defaultSpeechEngine()
  };

  CaptureService(CaptureCommand::Source source, WireOut& out, bool oneShot);
  CaptureService(CaptureCommand::Source source, WireOut& out, bool oneShot, Environment env);
  ~CaptureService() override;
  CaptureService(const CaptureService&) = delete;
  CaptureService& operator=(const CaptureService&) = delete;

  // One shell command, run to its end; the command loop never runs two at once.
  rt::Task<void> handle(Wire::In command, Wire::Bytes payload) override;
  // Resumes the stop that waits for the shell's "transcribed", when one does.
  void endTranscribedWait(bool done) override;

  rt::Task<void> open(OpenRequest request);
  rt::Task<void> start(int64_t frameMs, Mode mode, int64_t startMs, StartSeqs startSeqs);
  rt::Task<void> switchMicrophone(SwitchMicrophoneArguments change);
  rt::Task<void> stop(std::string reason);
  rt::Task<void> quit();
  // Returns once quit has run to its end, at once when it already has.
  rt::Task<void> quitDone();
  // The one-shot form's timed stop: "<whole seconds> s are up". Seconds that are not finite
  // or too long to count in nanoseconds never stop the run.
  rt::Task<void> stopAfter(double seconds);

  State state() const;
  bool quitting() const { return quitting_; }
  const std::shared_ptr<CaptureSession>& session() const { return session_; }

 private:
  // A main-loop signal that any number of tasks can wait for.
  class Done;

  using FailureReport = void (CaptureService::*)(std::exception_ptr);
  // Runs an open or start marked as settling.
  rt::Task<void> settle(rt::Task<void> work, FailureReport reportFailure);
  rt::Task<void> handleStart(const Wire::Bytes& payload);
  rt::Task<void> runOpen(const OpenRequest& request);
  void refuseOpenFailure(std::exception_ptr failure);
  nlohmann::json openedObject(const std::optional<TranscriberChoice::Answer>& choice) const;

  rt::Task<void> runStart(int64_t frameMs, Mode mode, int64_t startMs, StartSeqs startSeqs);
  rt::Task<std::shared_ptr<CaptureSession>> buildSession(
      OpenSources sources, std::vector<std::shared_ptr<ChannelTranscriber>> transcribers,
      StartSeqs seqs, int64_t startMs, std::map<int64_t, float> gains, bool startPaused = false);
  void failStart(std::exception_ptr failure);
  rt::Task<void> runSwitch(SwitchMicrophoneArguments change);
  void failSwitch(const std::string& log, const std::string& ended);
  AudioSource::OnMoved microphoneMoved(const std::shared_ptr<AudioSource>& mic);
  void announceMovedMicrophone(const std::weak_ptr<AudioSource>& mic, const AudioInput& input);
  void announceStart(int64_t startMs,
                     const std::vector<std::shared_ptr<ChannelTranscriber>>& transcribers);

  rt::Task<void> runStop(std::string reason);
  // Keeps the stopped session's sink open for its transcribers still at work.
  void keepWhileFinishing(const CaptureSession& session, std::shared_ptr<WireSink> sink);
  // Waits, bounded, for the transcribers of stopped sessions; then closes their sinks and
  // says how many utterances lost their lines.
  rt::Task<void> awaitLateLines();
  rt::Task<void> waitForTranscribed();
  void foldPauseVoices(const CaptureSession& session);
  void reportSummaries();
  void reportFoldedVoices();

  void startMeters(std::shared_ptr<CaptureSession> session);
  void cancelMeters();
  SessionClock::Cancel everyStatus();
  void sendStatus();

  rt::Task<void> sleep(std::chrono::nanoseconds duration);
  void log(const std::string& text);

  const CaptureCommand::Source source_;
  WireOut& out_;
  const bool oneShot_;
  rt::Executor& main_;
  rt::Executor& measureOn_;
  std::shared_ptr<SessionClock> clock_;
  SourceMaker sources_;
  CaptureSession::Options sessionOptions_;
  std::function<ProcessStats()> measure_;
  std::function<bool()> detectorLoaded_;

  std::optional<OpenSources> open_;
  std::shared_ptr<CaptureSession> session_;
  std::shared_ptr<WireSink> sink_;
  Mode mode_ = Mode::audio;
  int64_t frameMs_ = 60;
  TranscriberChoice transcribers_;
  PauseVoices pauseVoices_;
  SessionClock::Cancel cancelLevels_;
  SessionClock::Cancel cancelStatus_;
  rt::OneShot<void> quitShot_;
  bool quitting_ = false;
  std::optional<int64_t> otherSidePadFrames_;
  struct TranscribedWait {
    int64_t id = 0;
    rt::OneShot<bool> done;
  };
  std::optional<TranscribedWait> transcribedWait_;
  // A stopped session whose transcribers had not all finished when its stop returned.
  struct Finishing {
    rt::OneShot<void> finished;
    std::shared_ptr<WireSink> sink;
    std::vector<std::weak_ptr<ChannelTranscriber>> transcribers;
  };
  std::vector<Finishing> finishing_;
  int64_t nextWait_ = 0;

  std::shared_ptr<Done> settling_;  // an open or start under way
  std::shared_ptr<Done> stopping_;  // a stop under way
  rt::ScopedSafety safety_;
};

}  // namespace brimlow
