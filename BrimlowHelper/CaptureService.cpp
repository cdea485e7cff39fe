/*
 * Carries one capture session at a time through open, start, microphone switch, stop and quit,
 * answering over WireOut. Wire commands come in through handle(); the one-shot form calls open,
 * start and stopAfter directly. open_ and session_ hold the state: open fills the first, start the
 * second, and runStop clears both. The work is done in coroutines that suspend, so settling_ marks
 * an open, start or switch under way and stopping_ a stop; other commands refuse or wait on them.
 * Stopped sessions whose transcribers are still busy are kept in finishing_ until their last lines
 * are in or given up.
 */
#include "BrimlowHelper/CaptureService.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "BLCapture/Audio/EchoCanceller.h"
#include "BLCapture/Audio/MicrophoneSource.h"
#include "BLCapture/Audio/SpeechDetector.h"
#include "BLCapture/Audio/SystemAudioTap.h"
#include "BLCapture/Core/CaptureChannel.h"
#include "BLCapture/Core/CaptureError.h"
#include "BrimlowHelper/LineJSON.h"
#include "Platform/Clock/Clock.h"
#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow {
namespace {

using nlohmann::json;
using std::to_string;

constexpr const char* kAlreadyRunning = "failed: A recording is already running.";
constexpr uint8_t kStartedFormat = 2;
constexpr int64_t kSustainedSpeechMs = 3000;
constexpr int64_t kPadFrameMs = 20;
// Nanoseconds in an int64_t.
constexpr double kLongestSleepSeconds = 9.2e9;

constexpr const char* kNotRunning = "failed: The recording is not running.";

// What the shell and the log are told of an error: `refused` picks the "refused: " prefix over
// "failed: " in the ended packet of an open or a start.
struct Failure {
  bool refused = false;  // a permission the user withheld
  std::string text;
};

// Rethrows the stored exception to learn its type. Two kinds of CaptureError count as a refusal;
// other exceptions are plain failures with the text failureText gives them.
Failure describe(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const CaptureError& failure) {
    const bool refused = failure.kind() == CaptureError::Kind::systemAudioDenied ||
                         failure.kind() == CaptureError::Kind::microphoneDenied;
    return {refused, failure.description()};
  } catch (...) {
    return {false, failureText(error)};
  }
}

// The mode's name in the log. It differs from the command-line word: Mode::textKeepAudio is
// "textKeepAudio" here and "text-keep" there.
std::string caseName(CaptureCommand::Mode mode) {
  switch (mode) {
    case CaptureCommand::Mode::audio:
      return "audio";
    case CaptureCommand::Mode::text:
      return "text";
    case CaptureCommand::Mode::textKeepAudio:
      return "textKeepAudio";
  }
  return "audio";
}

json microphoneJSON(const std::optional<AudioInput>& input) {
  if (!input) return nullptr;
  return {{"name", input->name}, {"id", input->uid}, {"silenced", input->silenced()}};
}

// Per channel the larger of the shell's number and the one the old sink would send next.
StartSeqs mergedSeqs(const StartSeqs& shell, const std::map<int64_t, int64_t>& sent) {
  StartSeqs merged = shell;
  for (const auto& [channel, next] : sent) {
    // A channel the shell did not name is taken from the sink: shell {0: 12} and sent {0: 15, 1:
    // 3} give {0: 15, 1: 3}.
    auto [entry, added] = merged.emplace(channel, next);
    if (!added) entry->second = std::max(entry->second, next);
  }
  return merged;
}

// "[0: 12, 1: 3]", or "[:]" when empty.
std::string seqsText(const StartSeqs& seqs) {
  if (seqs.empty()) return "[:]";
  std::string text = "[";
  for (const auto& [channel, seq] : seqs) {
    if (text.size() > 1) text += ", ";
    text += to_string(channel) + ": " + to_string(seq);
  }
  return text + "]";
}

// Settles `done` when the last of the `left` runs has finished.
rt::Task<void> countDown(rt::OneShot<void> finished, std::shared_ptr<size_t> left,
                         rt::OneShot<void> done) {
  co_await finished;
  // The counter is shared by the runs' coroutines without a lock, which holds because
  // awaitLateLines spawns them all on the main loop.
  if (--*left == 0) done.settle();
}

}  // namespace

// An event that happens once and may have many waiters. Each wait() gets a shot of its own; one
// asked for after fire() comes back already settled, so a late waiter does not hang.
class CaptureService::Done {
 public:
  rt::OneShot<void> wait() {
    rt::OneShot<void> shot;
    if (done_) {
      shot.settle();
    } else {
      waiters_.push_back(shot);
    }
    return shot;
  }
  void fire() {
    done_ = true;
    // The list is emptied before anyone is woken, so a waiter that calls back into this object
    // does not change the list being walked.
    for (const auto& waiter : std::exchange(waiters_, {})) waiter.settle();
  }

 private:
  bool done_ = false;
  std::vector<rt::OneShot<void>> waiters_;
};

CaptureService::CaptureService(CaptureCommand::Source source, WireOut& out, bool oneShot)
    : CaptureService(std::move(source), out, oneShot, Environment{}) {}

// Each part the environment leaves unset is replaced by the real one: main loop, worker pool,
// clock, sources, process measurement, speech model check and speech engine.
CaptureService::CaptureService(CaptureCommand::Source source, WireOut& out, bool oneShot,
                               Environment env)
    : source_(std::move(source)),
      out_(out),
      oneShot_(oneShot),
      main_(env.main ? *env.main : rt::mainLoop()),
      measureOn_(env.measureOn ? *env.measureOn : rt::WorkerPool::shared()),
      clock_(env.clock ? std::move(env.clock) : SessionClock::system()),
      sources_(env.sources ? std::move(*env.sources) : SourceMaker::system()),
      sessionOptions_(std::move(env.session)),
      measure_(env.measure ? std::move(env.measure) : ProcessStats::measure),
      detectorLoaded_(env.detectorLoaded ? std::move(env.detectorLoaded)
                                         : [] { return SpeechDetector::shared() != nullptr; }),
      transcribers_(out, env.speech ? *env.speech : speech::defaultSpeechEngine()) {
  // The session runs on the service's own loop and clock unless its options name others, so both
  // follow the same time.
  if (!sessionOptions_.main) sessionOptions_.main = &main_;
  if (!sessionOptions_.clock) sessionOptions_.clock = clock_;
}

CaptureService::~CaptureService() {
  cancelMeters();
}

// session_ is asked first because open_ stays set while a session runs.
CaptureService::State CaptureService::state() const {
  if (session_) return State::running;
  return open_ ? State::armed : State::idle;
}

// MARK: - Commands

rt::Task<void> CaptureService::handle(Wire::In command, Wire::Bytes payload) {
  switch (command) {
    case Wire::In::ping:
      out_.sendPong(payload);
      break;
    case Wire::In::stop: {
      rt::Task<void> stopping = stop("the shell said stop");
      co_await stopping;
      break;
    }
    case Wire::In::pause:
      // Ignored without a session, and once a stop has begun, since session_ stays set until that
      // stop is nearly over.
      if (session_ && !stopping_) session_->pause();
      break;
    case Wire::In::resume:
      if (session_ && !stopping_) session_->resume();
      break;
    case Wire::In::open: {
      rt::Task<void> opening = open(openRequestFromJSON(payloadObject(payload)));
      co_await opening;
      break;
    }
    case Wire::In::start: {
      rt::Task<void> starting = handleStart(payload);
      co_await starting;
      break;
    }
    case Wire::In::switchMicrophone: {
      rt::Task<void> switching =
          switchMicrophone(switchMicrophoneArgumentsFromJSON(payloadObject(payload)));
      co_await switching;
      break;
    }
    case Wire::In::quit: {
      rt::Task<void> quitting = quit();
      co_await quitting;
      break;
    }
    case Wire::In::transcribed:
      // This has to be handled while a stop is still suspended in waitForTranscribed; otherwise
      // only the timeout would end that wait.
      endTranscribedWait(true);
      break;
  }
}

// Checks the payload before any state is touched, so a bad start command leaves what is open as it
// was and can be sent again.
rt::Task<void> CaptureService::handleStart(const Wire::Bytes& payload) {
  std::optional<StartArguments> start = startArgumentsFromJSON(payloadObject(payload));
  if (!start) {
    out_.sendEnded("failed: the start command had no frame_ms");
    co_return;
  }
  // Numbers the packets could not carry would silently lose every frame.
  if (auto problem = wireProblem(*start)) {
    out_.sendEnded("failed: " + *problem);
    co_return;
  }
  rt::Task<void> starting =
      this->start(start->frameMs, start->mode, start->startMs, std::move(start->startSeqs));
  co_await starting;
}

// A stop or quit that comes while `work` runs waits for it; a failure is reported only once
// they may go on, and ends the one-shot form.
rt::Task<void> CaptureService::settle(rt::Task<void> work, FailureReport reportFailure) {
  auto settling = std::make_shared<Done>();
  settling_ = settling;
  // The exception is kept for later because a co_await may not stand in a catch block, and the
  // failure path has to await quit().
  std::exception_ptr failure;
  try {
    co_await work;
  } catch (...) {
    failure = std::current_exception();
  }
  // Cleared before the waiters wake, since they test settling_ again in a loop. It must also be
  // clear before the quit() below, which would otherwise wait for the very work that called it.
  // The local pointer keeps the event alive meanwhile.
  settling_.reset();
  settling->fire();
  if (!failure) co_return;
  (this->*reportFailure)(failure);
  if (oneShot_) {
    rt::Task<void> quitting = quit();
    co_await quitting;
  }
}

// MARK: - Open

rt::Task<void> CaptureService::open(OpenRequest request) {
  // Any of the three means a run is there or on its way; the ended packet answers this command and
  // the run goes on untouched.
  if (settling_ || session_ || open_) {
    out_.sendEnded(kAlreadyRunning);
    co_return;
  }
  rt::Task<void> opening = settle(runOpen(request), &CaptureService::refuseOpenFailure);
  co_await opening;
}

// Takes the request by reference: it lives in the coroutine frame of open(), which stays suspended
// until this is done.
rt::Task<void> CaptureService::runOpen(const OpenRequest& request) {
  rt::Task<OpenSources> opening = openSources(source_, request.micUID, sources_,
                                              [this](const std::string& line) { log(line); });
  OpenSources sources = co_await opening;
  open_ = std::move(sources);
  transcribers_.setRelaying(false);
  // Cleared first so that a pad length from an earlier open does not carry over when this request
  // names none.
  otherSidePadFrames_.reset();
  // Whole 20 ms frames, rounded down: 700 ms gives 35 frames, and so does 710 ms. buildSession
  // hands the count to channel 1.
  if (request.otherSideQuietMs) otherSidePadFrames_ = *request.otherSideQuietMs / kPadFrameMs;
  transcribers_.setFinishes(request.appleFinishes);
  if (request.appleFinishes && request.transcribe) {
    log("transcriber: pocketsphinx is told to finish at an utterance end (a test run)");
  }
  if (request.otherSideQuietMs && request.transcribe) {
    log("capture: the computer's sound ends a line after " + to_string(*request.otherSideQuietMs) +
        " ms of quiet");
  }
  std::optional<TranscriberChoice::Answer> choice;
  // Without transcription `choice` stays empty, and the opened packet leaves out the three keys
  // about the transcriber.
  if (request.transcribe) {
    rt::Task<TranscriberChoice::Answer> choosing =
        transcribers_.prepare(request.voices, request.relay);
    choice = co_await choosing;
  }
  out_.sendJSON(openedObject(choice), WireOut::Kind::opened);
}

// Reads open_, so it may be called only after the sources are stored there.
json CaptureService::openedObject(const std::optional<TranscriberChoice::Answer>& choice) const {
  json opened = {{"microphone", microphoneJSON(open_->microphone)},
                 {"description", open_->description}};
  if (choice) {
    opened["transcribes"] = choice->transcribes;
    opened["labels_by_voice"] = choice->labels;
    opened["transcriber"] = choice->sentence;
  }
  return opened;
}

void CaptureService::refuseOpenFailure(std::exception_ptr error) {
  Failure failure = describe(error);
  if (failure.refused) {
    log("capture: refused: " + failure.text);
    out_.sendEnded("refused: " + failure.text);
  } else {
    log("capture: open failed: " + failure.text);
    out_.sendEnded("failed: " + failure.text);
  }
}

// MARK: - Start

rt::Task<void> CaptureService::start(int64_t frameMs, Mode mode, int64_t startMs,
                                     StartSeqs startSeqs) {
  // This test comes before the one for open_, which runOpen fills before its transcribers are
  // ready: a start that arrives in between is refused instead of running ahead of them.
  if (settling_) {
    out_.sendEnded(kAlreadyRunning);
    co_return;
  }
  if (!open_) {
    out_.sendEnded("failed: nothing is open");
    co_return;
  }
  if (session_) {
    out_.sendEnded(kAlreadyRunning);
    co_return;
  }
  rt::Task<void> starting =
      settle(runStart(frameMs, mode, startMs, std::move(startSeqs)), &CaptureService::failStart);
  co_await starting;
}

rt::Task<void> CaptureService::runStart(int64_t frameMs, Mode mode, int64_t startMs,
                                        StartSeqs startSeqs) {
  // No line of an earlier run may follow this run's started packet.
  rt::Task<void> waiting = awaitLateLines();
  co_await waiting;
  // Both are set before buildSession, which reads mode_ for the sink and frameMs_ for the session.
  mode_ = mode;
  frameMs_ = frameMs;
  // Taken in each mode, so transcribers prepared by the open do not linger when the start turns
  // out to be audio only.
  TranscriberChoice::Transcribers transcribers = transcribers_.takePrepared();
  if (mode == Mode::audio) {
    transcribers.clear();
    transcribers_.dropLabeler();
    // With relaying off, the stop of an audio run does not ask the app for last lines.
    transcribers_.setRelaying(false);
  } else if (transcribers.empty()) {
    rt::Task<TranscriberChoice::Transcribers> making = transcribers_.make();
    transcribers = co_await making;
  }
  rt::Task<std::shared_ptr<CaptureSession>> building =
      buildSession(*open_, transcribers, std::move(startSeqs), startMs, {});
  std::shared_ptr<CaptureSession> session = co_await building;
  // Set only once the session has started. If building throws, session_ is still null, which is
  // why failStart clears the sources and the sink but no session.
  session_ = session;
  announceStart(startMs, transcribers);
  startMeters(std::move(session));
}

// Wires a session together and starts it; start and switch share it. It sets sink_ but leaves
// session_ and open_ to the caller, who fills them only when this has succeeded. The sources come
// by value because both callers still need their own.
rt::Task<std::shared_ptr<CaptureSession>> CaptureService::buildSession(
    OpenSources sources, std::vector<std::shared_ptr<ChannelTranscriber>> transcribers,
    StartSeqs seqs, int64_t startMs, std::map<int64_t, float> gains, bool startPaused) {
  auto sink = std::make_shared<WireSink>(out_, mode_ == Mode::textKeepAudio, seqs);
  sink_ = sink;
  // Transcribers are matched to channels by position, 0 for the microphone and 1 for the
  // computer's sound. A position past the end gives that channel none, so an empty list means no
  // transcription. The reference capture is fine because the lambda is used only in this function.
  auto transcriber = [&transcribers](size_t channel) {
    return channel < transcribers.size() ? transcribers[channel] : nullptr;
  };
  std::vector<CaptureChannel> channels{
      {0, std::string(kRoleMixed), sources.mic, 1, transcriber(0), true, std::nullopt},
      {1, std::string(kRoleThem), sources.other, std::nullopt, transcriber(1), false,
       otherSidePadFrames_},
  };
  auto session = CaptureSession::make(std::move(channels), sink, kStartTimeout, sessionOptions_);
  // The callbacks below hold the output and not the service, so they need no safety flag, but the
  // output must outlive them.
  WireOut& out = out_;
  session->setOnReport([&out](const std::string& text) { out.sendReport(text); });
  if (!transcribers.empty()) {
    session->setOnSustainedSpeech(
        [&out](int64_t channel) { out.sendSustainedSpeech(channel, kSustainedSpeechMs); });
  }
  sources.mic->setOnMoved(microphoneMoved(sources.mic));
  auto sendLine = [&out](const std::string& line) { out.log(line); };
  // These hooks belong to the classes, not to one session, so they stay in place after this
  // session has ended.
  MicrophoneSource::log.set(sendLine);
  EchoCanceller::log.set(sendLine);
  SystemAudioTap::log.set(sendLine);
  CaptureSession::StartArgs args;
  // Moved only here, after the sink has been built from the same numbers.
  args.seqs = std::move(seqs);
  args.startMs = startMs;
  args.gains = std::move(gains);
  args.frameMs = frameMs_;
  args.startPaused = startPaused;
  rt::Task<void> starting = session->start(std::move(args));
  co_await starting;
  log("echo: WebRTC's AEC3 takes the computer's sound out of the microphone");
  co_return session;
}

// Runs on the microphone's own thread, which may wait: the input is looked up there, then
// announced from the main loop.
AudioSource::OnMoved CaptureService::microphoneMoved(const std::shared_ptr<AudioSource>& mic) {
  // Weak because the microphone itself holds this callback: a strong pointer would be a cycle that
  // keeps the source alive.
  std::weak_ptr<AudioSource> weakMic = mic;
  rt::Executor* main = &main_;
  rt::SafetyFlag alive = safety_.flag();
  // Copied out of the service so that the microphone's thread reads none of its members; `this` is
  // used only inside the wrapped call on the main loop.
  auto lookUp = sources_.preferredInput;
  return [this, weakMic, main, alive, lookUp](const std::string& uid) {
    std::optional<AudioInput> input = lookUp(uid);
    // Gone again already: the next move follows.
    if (!input || input->uid != uid) return;
    main->post(
        alive.wrap([this, weakMic, input = *input] { announceMovedMicrophone(weakMic, input); }));
  };
}

// Only for the running session's microphone, and never while a command changes the run: a
// switch answers with its own opened packet.
void CaptureService::announceMovedMicrophone(const std::weak_ptr<AudioSource>& mic,
                                             const AudioInput& input) {
  // The last test drops news from a microphone that a switch has since replaced: its source is
  // gone or is no longer the one in open_.
  if (!session_ || settling_ || stopping_ || !open_ || open_->mic != mic.lock()) return;
  // The shell already knows this input, so a repeated notice sends nothing.
  if (open_->microphone && open_->microphone->uid == input.uid) return;
  open_->microphone = input;
  open_->description = devicesDescription(input);
  out_.sendJSON({{"microphone", microphoneJSON(open_->microphone)},
                 {"description", open_->description},
                 {"switched", true},
                 {"moved", true}},
                WireOut::Kind::opened);
}

void CaptureService::announceStart(
    int64_t startMs, const std::vector<std::shared_ptr<ChannelTranscriber>>& transcribers) {
  const bool loaded = detectorLoaded_();
  out_.sendStarted(frameMs_, kStartedFormat, static_cast<uint8_t>(mode_), loaded);
  log(std::string("speech model (Silero): ") +
      (loaded ? "loaded" : "not found; the gate uses the energy rule"));
  log("capture: started, " + open_->description + ", mode " + caseName(mode_) + ", frame " +
      to_string(frameMs_) + " ms, from " + to_string(startMs) + " ms" +
      (transcribers_.labeler() ? ", the microphone marked by voice" : ""));
  // Relaying is tested first, as the words then come from the app. The size test in the other
  // branch is what allows the look at position 1.
  if (transcribers_.relaying() && mode_ != Mode::audio) {
    log("capture: the gate's word goes up with each frame; the app's transcriber sends the "
        "words as they are spoken");
  } else if (transcribers.size() >= 2) {
    log(std::string("capture: the computer's sound ") +
        (transcribers[1]->givesWordsSoFar() ? "sends its words as they are spoken"
                                            : "sends no words until a line is done"));
  }
}

// Drops the opened sources along with the sink, so after a failed start the shell has to send open
// again before another start.
void CaptureService::failStart(std::exception_ptr error) {
  Failure failure = describe(error);
  log((failure.refused ? "capture: start refused: " : "capture: start failed: ") + failure.text);
  open_.reset();
  sink_.reset();
  transcribers_.dropLabeler();
  out_.sendEnded((failure.refused ? "refused: " : "failed: ") + failure.text);
}

// Marks itself in settling_ by hand instead of going through settle(): runSwitch reports its own
// failures, and a failed switch does not end the one-shot form.
rt::Task<void> CaptureService::switchMicrophone(SwitchMicrophoneArguments change) {
  if (settling_ || stopping_ || !session_ || !open_) {
    out_.sendEnded(kNotRunning);
    co_return;
  }
  // A stop or quit that comes meanwhile waits for the switch, as for a start.
  auto settling = std::make_shared<Done>();
  settling_ = settling;
  rt::Task<void> switching = runSwitch(std::move(change));
  co_await switching;
  settling_.reset();
  settling->fire();
}

// The numbers go on from what the old sink sent, read only once the old session's stop has
// delivered every frame it made; a paused run's new session starts with its gates off, so
// nothing of a paused user goes out while the new sources start.
rt::Task<void> CaptureService::runSwitch(SwitchMicrophoneArguments change) {
  // Local pointers keep the old session and sink usable after the members change; the sink's
  // numbers are still needed once buildSession has replaced sink_.
  std::shared_ptr<CaptureSession> old = session_;
  std::shared_ptr<WireSink> oldSink = sink_;
  std::map<int64_t, float> gains = old->gains();
  const bool paused = old->isPaused();
  // The levels timer holds the session, so it has to go before the old session can be released.
  cancelMeters();
  // On-device transcribers' last lines go to the old sink while the new session starts:
  // waiting for them would only lose more of the talk. The shell's transcriber is told at once.
  rt::Task<void> stopping =
      old->stop(transcribers_.relaying() ? CaptureSession::Lines::waitFor
                                         : CaptureSession::Lines::finishInBackground);
  co_await stopping;
  // After the stop, note the lines still being worked on, so that the next start or the quit can
  // wait for them.
  keepWhileFinishing(*old, oldSink);
  foldPauseVoices(*old);
  // The member and the local pointer are both dropped before the new sources are opened. session_
  // then stays null until the new session has started, so nothing acts on a half-made one.
  session_.reset();
  old.reset();

  TranscriberChoice::Transcribers transcribers;
  if (mode_ != Mode::audio) {
    try {
      rt::Task<TranscriberChoice::Transcribers> making = transcribers_.make();
      transcribers = co_await making;
    } catch (...) {
      failSwitch("capture: switch failed: the transcriber did not start: " +
                     describe(std::current_exception()).text,
                 "failed: The microphone could not be switched: the transcriber did not start.");
      co_return;
    }
  }
  std::exception_ptr failure;
  try {
    // Numbers the packets could not carry would lose every frame of the new session.
    if (auto problem = wireProblem(change)) throw CaptureError::audio(*problem);
    rt::Task<OpenSources> opening =
        openSources(source_, change.mic, sources_, [this](const std::string& line) { log(line); });
    OpenSources sources = co_await opening;
    // Taking the larger number per channel means no number is used twice: if the shell has seen up
    // to 40 on a channel but the sink would send 43 next, the new session begins at 43.
    StartSeqs seqs = mergedSeqs(change.startSeqs, oldSink ? oldSink->sent() : StartSeqs{});
    rt::Task<std::shared_ptr<CaptureSession>> building = buildSession(
        sources, std::move(transcribers), seqs, change.startMs, std::move(gains), paused);
    std::shared_ptr<CaptureSession> session = co_await building;
    // Replaced only after the new session has started, so the packet below names a microphone that
    // is in use.
    open_ = std::move(sources);
    session_ = session;
    log("capture: microphone switched, " + open_->description + ", frames from " + seqsText(seqs) +
        ", at " + to_string(change.startMs) + " ms");
    out_.sendJSON({{"microphone", microphoneJSON(open_->microphone)},
                   {"description", open_->description},
                   {"switched", true}},
                  WireOut::Kind::opened);
    startMeters(std::move(session));
  } catch (...) {
    failure = std::current_exception();
  }
  // The exception was kept because failing is done outside the catch block, in one place for all
  // the steps above.
  if (!failure) co_return;
  // A refused permission fails a switch like any other failure.
  const std::string text = describe(failure).text;
  failSwitch("capture: switch failed: " + text, "failed: " + text);
}

// Whatever the switch got to, nothing is left open; a new open and start are needed.
void CaptureService::failSwitch(const std::string& line, const std::string& ended) {
  log(line);
  // Comes before dropLabeler, since the folded voices are read from the labeler.
  reportFoldedVoices();
  open_.reset();
  sink_.reset();
  transcribers_.dropLabeler();
  out_.sendEnded(ended);
}

// MARK: - Timers

void CaptureService::startMeters(std::shared_ptr<CaptureSession> session) {
  cancelMeters();
  // The timer's callback owns a share of the session, which therefore lives at least until
  // cancelMeters lets go of it.
  cancelLevels_ = clock_->every(main_, kLevelsEvery, safety_.flag().wrap([this, session] {
    if (session->isRunning()) out_.sendLevels(session->rmsLevels());
  }));
  cancelStatus_ = everyStatus();
}

void CaptureService::cancelMeters() {
  // The member is emptied before the cancel is called, so a second cancelMeters, as from the
  // destructor after a stop, does nothing.
  if (cancelLevels_) std::exchange(cancelLevels_, {})();
  if (cancelStatus_) std::exchange(cancelStatus_, {})();
}

// Measured off the main loop; sent from it, where a stop's cancel is seen before anything
// goes out, so no status follows the run's ended packet.
SessionClock::Cancel CaptureService::everyStatus() {
  rt::SafetyFlag meters;  // down once the meters are cancelled
  SessionClock::Cancel cancel = clock_->every(
      measureOn_, kStatusEvery,
      [this, meters, measure = measure_, &main = main_, alive = safety_.flag()] {
        // Runs on the measuring executor with its own copy of the function, so no member of the
        // service is read off the main loop.
        ProcessStats stats = measure();
        // Two guards, both checked on the main loop: `alive` for a service that has been
        // destroyed, `meters` for a run whose timers were cancelled.
        main.post(alive.wrap(meters.wrap([this, stats] {
          out_.sendStatus(stats.residentBytes, stats.footprintBytes, stats.cpuSeconds);
        })));
      });
  return [meters, cancel = std::move(cancel)] {
    // Lowering the flag also drops a measurement that is already posted to the main loop, which
    // cancelling the timer could not call back.
    meters.setNotAlive();
    cancel();
  };
}

// The run's last figures, sent by runStop after the status timer has been cancelled.
void CaptureService::sendStatus() {
  ProcessStats stats = measure_();
  out_.sendStatus(stats.residentBytes, stats.footprintBytes, stats.cpuSeconds);
}

// MARK: - Stop and quit

rt::Task<void> CaptureService::stop(std::string reason) {
  // A second stop joins the first and returns with it; its own reason is dropped, so one ended
  // packet goes out for both.
  if (stopping_) {
    rt::OneShot<void> stopped = stopping_->wait();
    co_await stopped;
    co_return;
  }
  auto stopping = std::make_shared<Done>();
  // Set before the wait below, so pause, resume and a new switch are turned away while the stop is
  // still waiting its turn.
  stopping_ = stopping;
  // A loop, since other work may have begun to settle by the time this coroutine runs again.
  while (settling_) {
    rt::OneShot<void> settled = settling_->wait();
    co_await settled;
  }
  rt::Task<void> ending = runStop(std::move(reason));
  co_await ending;
  stopping_.reset();
  stopping->fire();
  // When quit() itself asked for this stop, quitting_ is already set and the call returns at once.
  // Otherwise it finds the session and sources gone and goes straight to the late lines.
  if (oneShot_) {
    rt::Task<void> quitting = quit();
    co_await quitting;
  }
}

// Ends whatever there is: with only open sources it skips the session's part, and with nothing
// open it still answers with the ended packet. The reason becomes that packet's text.
rt::Task<void> CaptureService::runStop(std::string reason) {
  cancelMeters();
  if (std::shared_ptr<CaptureSession> session = session_) {
    rt::Task<void> stopping = session->stop();
    co_await stopping;
    keepWhileFinishing(*session, sink_);
    // Once a quit has been asked for, the run ends without asking the app for its last lines.
    if (transcribers_.relaying() && mode_ != Mode::audio && !quitting_) {
      rt::Task<void> waiting = waitForTranscribed();
      co_await waiting;
    }
    sendStatus();
    foldPauseVoices(*session);
  }
  // Must come before transcribers_.clear(), because the summaries read the labeler and the
  // transcribers' final counts.
  reportSummaries();
  session_.reset();
  sink_.reset();
  open_.reset();
  transcribers_.clear();
  // Sent last, when the run's packets are out and the state is cleared, so an open that answers it
  // finds nothing in its way.
  out_.sendEnded(reason);
}

rt::Task<void> CaptureService::waitForTranscribed() {
  // The timer below is not cancelled when the app answers, so each wait has a number. If wait 1 is
  // answered early and wait 2 has begun when timer 1 fires, the numbers differ and wait 2 goes on.
  const int64_t id = ++nextWait_;
  const uint64_t asked = Clock::rawNanos();
  out_.sendAskTranscribed();
  rt::OneShot<bool> done;
  transcribedWait_ = TranscribedWait{id, done};
  clock_->after(main_, kTranscribedWithin, safety_.flag().wrap([this, id] {
    if (transcribedWait_ && transcribedWait_->id == id) endTranscribedWait(false);
  }));
  // True when the app reported it was done, false when the timer came first; the run ends either
  // way.
  if (co_await done) {
    log("transcriber: the app's last lines in, " +
        to_string((Clock::rawNanos() - asked) / 1'000'000) + " ms after the last frame");
  } else {
    log("transcriber: the app's transcriber did not say it was done in 4 s; ending");
  }
}

void CaptureService::endTranscribedWait(bool done) {
  // The app's word may come late or unasked; with no wait open it is ignored.
  if (!transcribedWait_) return;
  rt::OneShot<bool> wait = transcribedWait_->done;
  // Cleared before settling, so code that resumes from the wait does not find the old one still in
  // place.
  transcribedWait_.reset();
  wait.settle(done);
}

// Records a stopped session whose transcribers are still at work, together with the sink their
// lines go to. Entries that have finished since are removed first, so the list does not grow with
// each switch.
void CaptureService::keepWhileFinishing(const CaptureSession& session,
                                        std::shared_ptr<WireSink> sink) {
  std::erase_if(finishing_, [](const Finishing& run) { return run.finished.isSettled(); });
  rt::OneShot<void> finished = session.transcribersFinished();
  if (finished.isSettled() || !sink) return;
  // Weak pointers, as they serve only to count lost utterances later and should not prolong a
  // transcriber's life.
  std::vector<std::weak_ptr<ChannelTranscriber>> transcribers;
  for (const CaptureChannel& channel : session.channels()) {
    if (channel.transcriber) transcribers.push_back(channel.transcriber);
  }
  finishing_.push_back({std::move(finished), std::move(sink), std::move(transcribers)});
}

// Waits until every kept run has finished or the time is up, then empties the list. Called before
// a new run starts and before the quit completes; with nothing pending it returns at once.
rt::Task<void> CaptureService::awaitLateLines() {
  std::erase_if(finishing_, [](const Finishing& run) { return run.finished.isSettled(); });
  if (finishing_.empty()) co_return;
  rt::OneShot<void> done;
  // One countdown per run: with two pending the first to finish brings this to 1, the second to 0,
  // which settles `done`.
  auto left = std::make_shared<size_t>(finishing_.size());
  for (const Finishing& run : finishing_) rt::spawn(main_, countDown(run.finished, left, done));
  SessionClock::Cancel cancel = clock_->after(main_, kLateLinesWithin, [done] { done.settle(); });
  co_await done;
  cancel();
  int64_t dropped = 0;
  bool late = false;
  for (const Finishing& run : std::exchange(finishing_, {})) {
    // Also skips runs that finished in time when another one did not; only the late ones lose
    // their sink.
    if (run.finished.isSettled()) continue;
    late = true;
    // Closing the sink is what keeps a late line from going out after the next run's started
    // packet.
    run.sink->close();
    for (const auto& weak : run.transcribers) {
      if (auto transcriber = weak.lock()) dropped += transcriber->utterancesUntranscribed();
    }
  }
  if (late) {
    log("transcriber: the stopped run's transcribers were not done in " +
        to_string(kLateLinesWithin.count()) +
        " s; utterances whose lines are dropped: " + to_string(dropped));
  }
}

// Adds this session's counts for the labeled channel to the run's total, so a run with two
// switches sums three sessions. Without a labeler there is nothing to count.
void CaptureService::foldPauseVoices(const CaptureSession& session) {
  const auto& labeler = transcribers_.labeler();
  if (!labeler) return;
  auto entry = session.pauseVoices().find(labeler->channel);
  if (entry != session.pauseVoices().end()) pauseVoices_ = pauseVoices_ + entry->second;
}

void CaptureService::reportSummaries() {
  // The exchange resets the total, so the next run counts from zero.
  if (auto line = pauseVoicesSummary(std::exchange(pauseVoices_, {}))) log(*line);
  if (auto line = transcriberFinalsSummary(transcribers_.readFinals())) log(*line);
  reportFoldedVoices();
}

void CaptureService::reportFoldedVoices() {
  const auto& labeler = transcribers_.labeler();
  if (!labeler || !labeler->foldAtEnd) return;
  std::vector<VoiceLabel> relabels = labeler->foldAtEnd();
  for (VoiceLabel relabel : relabels) {
    // The labeler's channel is put into the copy that is sent; the summary below works on the list
    // as foldAtEnd gave it.
    relabel.channel = labeler->channel;
    out_.sendJSON(voiceLabelJSON(relabel), WireOut::Kind::voiceLabel);
  }
  if (auto line = foldedVoicesSummary(relabels)) log(*line);
}

rt::Task<void> CaptureService::quit() {
  // A repeated quit returns at once, without waiting for the first to finish; whoever needs the
  // end awaits quitDone().
  if (quitting_) co_return;
  quitting_ = true;
  while (settling_) {
    rt::OneShot<void> settled = settling_->wait();
    co_await settled;
  }
  // stopping_ counts too: stop() then joins the stop already under way.
  if (session_ || open_ || stopping_) {
    rt::Task<void> stopping = stop("the shell said quit");
    co_await stopping;
  }
  rt::Task<void> waiting = awaitLateLines();
  co_await waiting;
  // Last of all, because quitDone() returns on it and the command then ends; late lines have been
  // sent or given up by now.
  quitShot_.settle();
}

rt::Task<void> CaptureService::quitDone() {
  rt::OneShot<void> quit = quitShot_;
  co_await quit;
}

rt::Task<void> CaptureService::stopAfter(double seconds) {
  // Rejects what the conversion to int64 nanoseconds could not hold: 9.2e9 s is 9.2e18 ns, just
  // under the limit of about 9.22e18.
  if (!std::isfinite(seconds) || seconds <= 0 || seconds >= kLongestSleepSeconds) co_return;
  rt::Task<void> sleeping = sleep(
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(seconds)));
  co_await sleeping;
  // The reason shows whole seconds, cut off and not rounded: 2.5 gives "2 s are up".
  rt::Task<void> stopping = stop(to_string(static_cast<int64_t>(seconds)) + " s are up");
  co_await stopping;
}

// Suspends the coroutine on the service's own clock, leaving the main loop free for commands
// meanwhile.
rt::Task<void> CaptureService::sleep(std::chrono::nanoseconds duration) {
  rt::OneShot<void> woke;
  clock_->after(main_, duration, [woke] { woke.settle(); });
  co_await woke;
}

void CaptureService::log(const std::string& text) {
  out_.log(text);
}

}  // namespace brimlow
