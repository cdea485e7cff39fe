/*
 * Carries audio from the channels' sources to the sink, with one pipeline per channel. A buffer
 * passes on its source's thread through samplesCallback(), loses its echo where the channel names
 * a reference, and enters the pipeline, whose events route() hands to the frame delivery, the sink
 * or the main executor. The session's own state changes on the main executor, so other threads
 * post to it with a weak pointer. A stop halts the sources and drops the pipelines, which lets the
 * delivery drain; stop() then waits for the drain and the transcribers, for finishWithin_ at the
 * longest.
 */
#include "BLCapture/Session/CaptureSession.h"

#include <algorithm>
#include <utility>

#include "BLCapture/Audio/SpeechDetector.h"
#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Core/ChannelTranscriber.h"
#include "BLCapture/Session/ChannelPipeline.h"
#include "BLCapture/Session/FrameDelivery.h"
#include "BLCapture/Session/StartOutcome.h"
#include "Platform/Runtime/QueueThread.h"
#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow {
namespace {

// The audio behind one Speech event, so 50 events add up to one second of speech.
constexpr int64_t kGateFrameMs = 20;
constexpr double kCancellerLead = 0;
constexpr double kCancellerMaxWait = 0.3;

template <typename Value>
Value valueOr(const std::map<int64_t, Value>& table, int64_t key, Value otherwise) {
  auto found = table.find(key);
  return found == table.end() ? otherwise : found->second;
}

// A stream over the process-wide voice-activity detector; none when it could not be loaded.
std::unique_ptr<SpeechStream> sharedDetectorStream() {
  SpeechDetector* detector = SpeechDetector::shared();
  // Null is a usable answer, since a gate without a stream decides by energy. Otherwise each call
  // makes a new stream, so channels share the detector but not their streaming state.
  if (detector == nullptr) return nullptr;
  return std::make_unique<SpeechDetector::Stream>(*detector);
}

// Ends normally however finish() ends. finishCounted() relies on that: an exception escaping here
// would skip noteReturned(), and allReturned would never settle.
rt::Task<void> finishQuietly(std::shared_ptr<ChannelTranscriber> transcriber) {
  try {
    rt::Task<void> finishing = transcriber->finish();
    co_await finishing;
  } catch (...) {
    // Nothing on the transcription path may fail a stop.
  }
}

// What a stop (or a failed start) waits for, shared by the tasks that race to settle it. Lives
// on the main executor only.
struct Finishing {
  std::vector<std::shared_ptr<ChannelTranscriber>> transcribers;
  // Shared by finishInTurn() and finishTheRestInBackground(). Whichever takes a transcriber moves
  // this on before awaiting it, so none is finished twice.
  size_t next = 0;      // the next transcriber to be finished in turn
  size_t returned = 0;  // finishes that have returned, in turn or in the background
  bool finished = false;
  bool drained = false;
  // Settled by whichever comes first, the work being done or the bound passing.
  rt::OneShot<void> done;
  rt::OneShot<void> allReturned;  // the session's transcribersFinished

  // Called after either flag is set, so it does not matter whether the lines or the drain end
  // first.
  void settleWhenAllDone() const {
    if (finished && drained) done.settle();
  }
  void noteReturned() {
    if (++returned == transcribers.size()) allReturned.settle();
  }
  // The bound passed: whatever waits behind a slow transcriber is finished now, side by side.
  void finishTheRestInBackground(std::shared_ptr<Finishing> self, rt::Executor& main);
};

rt::Task<void> finishCounted(std::shared_ptr<Finishing> finishing,
                             std::shared_ptr<ChannelTranscriber> transcriber) {
  rt::Task<void> finishingOne = finishQuietly(std::move(transcriber));
  co_await finishingOne;
  finishing->noteReturned();
}

std::shared_ptr<Finishing> finishingOf(
    std::vector<std::shared_ptr<ChannelTranscriber>> transcribers, rt::OneShot<void> allReturned) {
  auto finishing = std::make_shared<Finishing>();
  finishing->transcribers = std::move(transcribers);
  finishing->allReturned = std::move(allReturned);
  // With no transcribers noteReturned() never runs, so the signal has to be given here.
  if (finishing->transcribers.empty()) finishing->allReturned.settle();
  return finishing;
}

// Each spawned task holds `self`, which keeps the Finishing alive after the stop has returned. If
// the bound passes while the first of three transcribers is busy, next is 1; this starts the other
// two and leaves next at 3, so finishInTurn() leaves its loop once the first returns.
void Finishing::finishTheRestInBackground(std::shared_ptr<Finishing> self, rt::Executor& main) {
  while (next < transcribers.size()) rt::spawn(main, finishCounted(self, transcribers[next++]));
}

rt::Task<void> finishInTurn(std::shared_ptr<Finishing> finishing) {
  while (finishing->next < finishing->transcribers.size()) {
    auto transcriber = finishing->transcribers[finishing->next++];
    rt::Task<void> finishingOne = finishCounted(finishing, std::move(transcriber));
    co_await finishingOne;
  }
  finishing->finished = true;
  finishing->settleWhenAllDone();
}

rt::Task<void> awaitDrained(std::shared_ptr<Finishing> finishing, rt::OneShot<void> drained) {
  co_await drained;
  finishing->drained = true;
  finishing->settleWhenAllDone();
}

}  // namespace

// Complete only in this file, so code elsewhere cannot make a Key and has to go through make().
// That way the session is owned by a shared_ptr, which shared_from_this() needs.
struct CaptureSession::Key {};

std::shared_ptr<CaptureSession> CaptureSession::make(std::vector<CaptureChannel> channels,
                                                     std::shared_ptr<CaptureSink> sink,
                                                     std::chrono::nanoseconds startTimeout) {
  return make(std::move(channels), std::move(sink), startTimeout, Options{});
}

std::shared_ptr<CaptureSession> CaptureSession::make(std::vector<CaptureChannel> channels,
                                                     std::shared_ptr<CaptureSink> sink,
                                                     std::chrono::nanoseconds startTimeout,
                                                     Options options) {
  return std::make_shared<CaptureSession>(Key{}, std::move(channels), std::move(sink), startTimeout,
                                          std::move(options));
}

CaptureSession::CaptureSession(const Key&, std::vector<CaptureChannel> channels,
                               std::shared_ptr<CaptureSink> sink,
                               std::chrono::nanoseconds startTimeout, Options options)
    : main_(options.main ? *options.main : rt::mainLoop()),
      deliverOn_(options.deliverOn ? *options.deliverOn : rt::WorkerPool::shared()),
      clock_(options.clock ? std::move(options.clock) : SessionClock::system()),
      makeCanceller_(options.makeCanceller ? std::move(options.makeCanceller)
                                           : MakeCanceller(EchoCanceller::make)),
      makeDetector_(options.makeDetector ? std::move(options.makeDetector)
                                         : MakeDetector(sharedDetectorStream)),
      reportEvery_(options.reportEvery),
      finishWithin_(options.finishWithin),
      channels_(std::move(channels)),
      sink_(std::move(sink)),
      startTimeout_(startTimeout) {
  // The counters belong to the session and not to a run: the callbacks share them and a stop
  // leaves them in place, so tally() and speechMs() still answer afterwards.
  for (const CaptureChannel& channel : channels_) {
    counters_[channel.index] = std::make_shared<ChannelCounters>();
  }
}

CaptureSession::~CaptureSession() {
  if (cancelReportTimer_) cancelReportTimer_();
}

// ---- Start

rt::Task<void> CaptureSession::start(StartArgs args) {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  // Keeps the session alive across the awaits below, even if the caller lets go of it.
  auto self = shared_from_this();
  if (isRunning_ || isStarting_) co_return;
  // Set before the first await, so a second start() arriving meanwhile returns without starting
  // anything.
  isStarting_ = true;
  // A paused start keeps every gate off from the first sample on.
  isPaused_ = args.startPaused;
  pausedTalk_ = {};
  talkWhilePaused_ = false;
  // Has to come before the loop, because the callbacks made there copy canceller_.
  makeCanceller();
  auto delivery = std::make_shared<FrameDelivery>(sink_, deliverOn_);
  // Kept now, because `delivery` is let go below and windDown() still needs something to wait on.
  drained_ = delivery->drained();

  std::vector<std::shared_ptr<AudioSource>> started;
  Transcribers transcribing;
  std::exception_ptr failure;
  // The channels' frames arrive in step: on one thread they run back to back with warm caches.
  auto pipelineThread = std::make_shared<rt::QueueThread>("capture.dsp");
  // Channels start one after another and the first failure ends the loop. A transcriber or source
  // is listed only once its own start has returned, so failStart() finishes and stops those that
  // did start.
  for (const CaptureChannel& channel : channels_) {
    try {
      if (channel.transcriber) {
        // Weak, since the session owns the transcriber and a strong pointer in its callback would
        // make a cycle.
        std::weak_ptr<CaptureSession> weak = self;
        auto sink = sink_;
        rt::Executor* main = &main_;
        channel.transcriber->start(
            channel.index,
            [sink, weak, main](TranscribedLine line) {
              return deliverLine(sink, weak, main, std::move(line));
            },
            [sink, weak, main](VoiceLabel label) {
              return deliverVoiceLabel(sink, weak, main, std::move(label));
            });
        transcribing.push_back(channel.transcriber);
      }
      auto pipeline = makePipeline(channel, args, delivery, pipelineThread);
      if (args.startPaused) pipeline->setEnabled(false);
      pipelines_[channel.index] = pipeline;
      channel.source->setOnRestart(restartCallback(channel));
      rt::Task<void> starting = startSourceWithin(channel.source, channel.role, startTimeout_,
                                                  samplesCallback(channel, pipeline), clock_);
      co_await starting;
      started.push_back(channel.source);
    } catch (...) {
      failure = std::current_exception();
      break;
    }
  }
  // From here on only the pipelines hold the delivery: dropping them finishes it.
  delivery.reset();
  if (failure) {
    rt::Task<void> failing = failStart(failure, std::move(started), std::move(transcribing));
    co_await failing;
    std::rethrow_exception(failure);
  }
  // Until this is set, stop(), pause() and resume() return without doing anything.
  isRunning_ = true;
  error_.reset();
  scheduleReport();
  isStarting_ = false;
}

void CaptureSession::makeCanceller() {
  const bool needed = std::any_of(channels_.begin(), channels_.end(),
                                  [](const CaptureChannel& c) { return c.echoReference; });
  if (!needed) return;
  canceller_ = makeCanceller_(true, kCancellerLead, kCancellerMaxWait);
  // The run goes on without a canceller: samplesCallback() then passes the channel's samples to
  // its pipeline unchanged.
  if (!canceller_ && onReport_) onReport_(std::string(SessionReport::kNoCanceller));
}

std::shared_ptr<ChannelPipeline> CaptureSession::makePipeline(
    const CaptureChannel& channel, const StartArgs& args, std::shared_ptr<FrameDelivery> delivery,
    std::shared_ptr<rt::QueueThread> thread) {
  const bool hasTranscriber = channel.transcriber != nullptr;
  ChannelPipeline::Settings settings;
  settings.channel = channel.index;
  // Packet numbers go on from the caller's value; a channel absent from seqs starts at 0.
  settings.startSeq = valueOr<int64_t>(args.seqs, channel.index, 0);
  settings.startMs = args.startMs;
  settings.frameMs = args.frameMs;
  settings.transcriber = channel.transcriber;
  // A channel without a transcriber always encodes and always pads with the audio default.
  settings.keepsAudio = hasTranscriber && sink_->keepsAudio();
  if (hasTranscriber) settings.padFrames = channel.padFrames;
  settings.detector = makeDetector_();
  settings.normalizeLevel = channel.normalizeLevel;
  settings.startGainDB = valueOr(args.gains, channel.index, kStartGainDB);
  settings.thread = std::move(thread);

  // The session owns the pipeline, so the pipeline's callback holds the session weakly. The
  // delivery it holds strongly, which keeps the delivery open until the last pipeline is gone.
  std::weak_ptr<CaptureSession> session = weak_from_this();
  rt::Executor* main = &main_;
  auto sink = sink_;
  const int64_t frameMs = args.frameMs;
  std::shared_ptr<ChannelCounters> counters = counters_.at(channel.index);
  auto onEvent = [=](const ChannelEvent& event) {
    route(event, hasTranscriber, session, *main, frameMs, *delivery, *sink, *counters);
  };
  return std::make_shared<ChannelPipeline>(std::move(settings), std::move(onEvent), clock_);
}

// Runs on the source's thread. Holds the pipeline weakly so that dropping the pipelines at a
// stop finishes the frame delivery whatever the source does with its callback; a buffer being
// routed at that moment keeps its pipeline until it is through.
AudioSource::OnSamples CaptureSession::samplesCallback(
    const CaptureChannel& channel, const std::shared_ptr<ChannelPipeline>& pipeline) {
  // Both pointers are copied on the main executor, so the callback reads no session state from the
  // source's thread. Without a canceller both are null.
  std::shared_ptr<EchoCanceller> referenceTo = isEchoReference(channel) ? canceller_ : nullptr;
  std::shared_ptr<EchoCanceller> cancelledBy = channel.echoReference ? canceller_ : nullptr;
  std::weak_ptr<ChannelPipeline> weakPipeline = pipeline;
  std::shared_ptr<ChannelCounters> counters = counters_.at(channel.index);
  return [=](std::span<const float> samples, uint64_t hostTime) {
    // Counted before echo removal and even when the pipeline is gone, so it measures what the
    // source delivered.
    counters->addChunk(static_cast<int64_t>(samples.size()));
    if (referenceTo) referenceTo->addReference(samples, hostTime);
    // Locked once for the whole buffer. Null means the pipeline has been dropped; the canceller is
    // still fed, but its frames go nowhere.
    auto live = weakPipeline.lock();
    if (cancelledBy) {
      for (std::vector<float>& frame : cancelledBy->process(samples, hostTime)) {
        if (live) live->accept(std::move(frame));  // one work item per frame
      }
    } else if (live && !samples.empty()) {
      live->accept(samples);
    }
  };
}

// Runs on the source's thread, between two recordings: the canceller's side of that channel
// starts its alignment afresh.
AudioSource::OnRestart CaptureSession::restartCallback(const CaptureChannel& channel) const {
  std::shared_ptr<EchoCanceller> canceller = canceller_;
  // An empty function means there is no alignment to start afresh.
  if (!canceller) return {};
  if (channel.echoReference) return [canceller] { canceller->microphoneRestarted(); };
  if (isEchoReference(channel)) return [canceller] { canceller->referenceRestarted(); };
  return {};
}

bool CaptureSession::isEchoReference(const CaptureChannel& channel) const {
  return std::any_of(channels_.begin(), channels_.end(),
                     [&](const CaptureChannel& c) { return c.echoReference == channel.index; });
}

rt::Task<void> CaptureSession::failStart(std::exception_ptr failure,
                                         std::vector<std::shared_ptr<AudioSource>> started,
                                         Transcribers transcribers) {
  for (const auto& source : started) source->stop();
  // Releases the delivery. If the pipelines stayed, windDown() would spend all of finishWithin_
  // waiting for a drain that cannot come.
  pipelines_.clear();
  error_ = failureText(failure);
  // Transcribers already started are finished, and what the started channels produced is
  // delivered, before the failure reaches the caller.
  rt::Task<void> winding = windDown(std::move(transcribers));
  co_await winding;
  isPaused_ = false;
  // Cleared last, so that a new start() cannot overlap the winding down.
  isStarting_ = false;
}

// ---- Pause, resume, stop

void CaptureSession::pause() {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  if (!isRunning_ || isPaused_) return;
  isPaused_ = true;
  // The sources are left running, so resume() has no device to start and noteLevel() can notice
  // talk in the meantime.
  for (auto& [index, pipeline] : pipelines_) pipeline->setEnabled(false);
  // A level posted earlier may still arrive, but noteLevel() leaves levels_ and level_ alone while
  // paused, so the meter stays at zero.
  level_ = 0;
  levels_.clear();
  pausedTalk_ = {};
  talkWhilePaused_ = false;
}

void CaptureSession::resume() {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  if (!isRunning_ || !isPaused_) return;
  isPaused_ = false;
  talkWhilePaused_ = false;
  for (auto& [index, pipeline] : pipelines_) pipeline->setEnabled(true);
}

rt::Task<void> CaptureSession::stop(Lines lines) {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  auto self = shared_from_this();
  if (!isRunning_) co_return;
  Transcribers finishing = transcribers();
  // Clears isRunning_ before the wait, so a second stop() during it returns at once and does not
  // wait for the lines.
  tearDown();
  rt::Task<void> winding = windDown(std::move(finishing), lines);
  co_await winding;
}

// Waits for neither the drain nor the lines. The spawned tasks own the Finishing, and
// transcribersFinished_ settles when the last of them has returned, or at once when there are no
// transcribers.
void CaptureSession::stopNow() {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  if (!isRunning_) return;
  auto finishing = finishingOf(transcribers(), transcribersFinished_);
  tearDown();
  finishing->finishTheRestInBackground(finishing, main_);
}

CaptureSession::Transcribers CaptureSession::transcribers() const {
  Transcribers list;
  for (const CaptureChannel& channel : channels_) {
    if (channel.transcriber) list.push_back(channel.transcriber);
  }
  return list;
}

void CaptureSession::tearDown() {
  cancelReport();
  // Before the pipelines go, so that they are not dropped while sources are still meant to be
  // delivering.
  for (const CaptureChannel& channel : channels_) channel.source->stop();
  for (auto& [index, pipeline] : pipelines_) {
    // Read while the pipeline still exists and added to the channel's total, because its own
    // figures go with it.
    if (auto voices = pipeline->currentPauseVoices()) {
      pauseVoices_[index] = pauseVoices_[index] + *voices;
    }
  }
  // Each pipeline runs its queued work out as it goes; the last one finishes the delivery.
  pipelines_.clear();
  isRunning_ = false;
  isPaused_ = false;
  talkWhilePaused_ = false;
  level_ = 0;
  levels_.clear();
  rmsLevels_.clear();
}

// The transcribers finish one after the other in channel order, and the frame delivery drains,
// all within finishWithin; a transcriber still busy then goes on in the background, and those
// not yet begun are finished side by side instead of never. Lines not waited for are all
// finished in the background at once.
rt::Task<void> CaptureSession::windDown(Transcribers transcribers, Lines lines) {
  auto finishing = finishingOf(std::move(transcribers), transcribersFinished_);
  if (lines == Lines::waitFor) {
    rt::spawn(main_, finishInTurn(finishing));
  } else {
    finishing->finishTheRestInBackground(finishing, main_);
    // Leaves only the drain to wait for.
    finishing->finished = true;
  }
  if (drained_) {
    rt::spawn(main_, awaitDrained(finishing, *drained_));
  } else {
    finishing->drained = true;
  }
  // Needed when both flags are already set: no task is then left to settle `done`, and the wait
  // would last until the bound.
  finishing->settleWhenAllDone();
  rt::Executor* main = &main_;
  SessionClock::Cancel cancelBound = clock_->after(main_, finishWithin_, [finishing, main] {
    // settle() tells whether this call was the one that settled it. If only the drain was late,
    // next is already at the end and nothing is started.
    if (finishing->done.settle()) finishing->finishTheRestInBackground(finishing, *main);
  });
  rt::OneShot<void> done = finishing->done;
  co_await done;
  // Ends the timer when the work was done early, which also releases the Finishing its job holds.
  cancelBound();
}

// Only pipelines that exist can give a gain, and tearDown() drops them, so ask before a stop. A
// channel whose pipeline reports no gain is left out of the map.
std::map<int64_t, float> CaptureSession::gains() {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  std::map<int64_t, float> gains;
  for (auto& [index, pipeline] : pipelines_) {
    if (auto gain = pipeline->levelGain()) gains[index] = *gain;
  }
  return gains;
}

// ---- Events

void CaptureSession::route(const ChannelEvent& event, bool hasTranscriber,
                           const std::weak_ptr<CaptureSession>& session, rt::Executor& main,
                           int64_t frameMs, FrameDelivery& delivery, CaptureSink& sink,
                           ChannelCounters& counters) {
  // Counted in place; the main loop hears only of the moment speech becomes sustained.
  auto noteSpeech = [&](int64_t channel, int64_t ms) {
    if (!counters.addSpeech(ms, kSustainedSpeechMs)) return;
    // This runs on the pipeline's queue, while spoken_ belongs to the main executor. The posted
    // job looks the session up again and does nothing if it is gone.
    main.post([session, channel] {
      if (auto live = session.lock()) live->noteSustainedSpeech(channel);
    });
  };
  if (auto* frame = std::get_if<ChannelEvents::Frame>(&event)) {
    // A channel with a transcriber is counted by its Speech events instead, so audio it also
    // encodes is not counted twice. With frameMs 40, 25 packets make 1000 ms, as do 50 Speech
    // events of 20 ms.
    if (!hasTranscriber) {
      counters.addFrame();
      noteSpeech(frame->frame.channel, frameMs);
    }
    delivery.put(frame->frame);
  } else if (auto* end = std::get_if<ChannelEvents::UtteranceEnd>(&event)) {
    // Goes through the delivery like the frames, so an end cannot overtake the packets before it.
    delivery.put(FrameDelivery::UtteranceEnd{end->channel, end->seq, end->t});
  } else if (auto* level = std::get_if<ChannelEvents::Level>(&event)) {
    // The fields are copied out because the job runs later, when the event may no longer exist.
    main.post([session, channel = level->channel, rms = level->rms] {
      if (auto live = session.lock()) live->noteLevel(channel, rms);
    });
  } else if (auto* speech = std::get_if<ChannelEvents::Speech>(&event)) {
    counters.addFrame();
    noteSpeech(speech->channel, kGateFrameMs);
  } else if (auto* speaking = std::get_if<ChannelEvents::Speaking>(&event)) {
    sink.speaking(speaking->channel, speaking->t, speaking->text, speaking->speaker);
  } else if (auto* words = std::get_if<ChannelEvents::Words>(&event)) {
    sink.words(words->channel, words->t, words->text, words->quiet, words->speaker);
  }
}

void CaptureSession::noteLevel(int64_t channel, float rms) {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  rmsLevels_[channel] = rms;
  const float meter = meterValue(rms);
  if (isPaused_) {
    // Only the other side's channel counts, and once talk has been noticed the detector is not
    // asked again until the next pause.
    if (!talkWhilePaused_ && isTheirs(channel) && pausedTalk_.note(clock_->now(), meter)) {
      talkWhilePaused_ = true;
    }
    return;
  }
  levels_[channel] = meter;
  float& peak = peaks_[channel];
  // Rises only, until takeTally() erases it, so a short loud moment still shows in the next
  // report.
  peak = std::max(peak, meter);
  // Worked out from zero each time so that it can fall: with levels 0.2 and 0.6 it is 0.6, and
  // when the second drops to 0.1 it becomes 0.2.
  level_ = 0;
  for (auto& [index, value] : levels_) level_ = std::max(level_, value);
}

void CaptureSession::noteSustainedSpeech(int64_t channel) {
  BRIMLOW_CHECK_RUNS_ON(onMain_);
  spoken_.insert(channel);  // the counters say so once per channel
  if (onSustainedSpeech_) onSustainedSpeech_(channel);
}

// The peak is kept apart from the counters because noteLevel() gathers it on the main executor.
// Erasing it here makes the next report's peak start from 0.
ChannelTally CaptureSession::takeTally(int64_t channel) {
  ChannelTally tally = counters_.at(channel)->take();
  tally.peak = valueOr(peaks_, channel, 0.0f);
  peaks_.erase(channel);
  return tally;
}

std::map<int64_t, ChannelTally> CaptureSession::tally() const {
  std::map<int64_t, ChannelTally> tallies;
  for (const auto& [channel, counters] : counters_) {
    // The assignment yields the map's own entry, so the peak set next lands in the result. Unlike
    // takeTally(), this leaves peaks_ as it was.
    ChannelTally& tally = tallies[channel] = counters->counts();
    tally.peak = valueOr(peaks_, channel, 0.0f);
  }
  return tallies;
}

std::map<int64_t, int64_t> CaptureSession::speechMs() const {
  std::map<int64_t, int64_t> totals;
  for (const auto& [channel, counters] : counters_) totals[channel] = counters->speechMs();
  return totals;
}

bool CaptureSession::isTheirs(int64_t channel) const {
  return std::any_of(channels_.begin(), channels_.end(), [&](const CaptureChannel& c) {
    return c.index == channel && c.role == kRoleThem;
  });
}

// The sink is held strongly and comes first, so a line finished after the session is gone still
// reaches it. onLine_ belongs to the main executor, hence the hop before the session is looked up.
rt::Task<void> CaptureSession::deliverLine(std::shared_ptr<CaptureSink> sink,
                                           std::weak_ptr<CaptureSession> session,
                                           rt::Executor* main, TranscribedLine line) {
  rt::Task<void> taking = sink->line(line);
  co_await taking;
  co_await rt::resumeOn(*main);
  if (auto live = session.lock(); live && live->onLine_) live->onLine_(line);
}

// Takes the same course as deliverLine(): the sink first, then the hop, then the session's
// callback if there is still a session.
rt::Task<void> CaptureSession::deliverVoiceLabel(std::shared_ptr<CaptureSink> sink,
                                                 std::weak_ptr<CaptureSession> session,
                                                 rt::Executor* main, VoiceLabel label) {
  rt::Task<void> taking = sink->voiceLabel(label);
  co_await taking;
  co_await rt::resumeOn(*main);
  if (auto live = session.lock(); live && live->onVoiceLabel_) live->onVoiceLabel_(label);
}

// ---- Report

void CaptureSession::scheduleReport() {
  // The job holds the session weakly, so a running timer does not keep it alive; the destructor
  // cancels the timer.
  cancelReportTimer_ = clock_->every(main_, reportEvery_, [weak = weak_from_this()] {
    if (auto live = weak.lock()) live->report();
  });
}

void CaptureSession::cancelReport() {
  // The member is emptied before the call, so cancelling again does nothing.
  if (cancelReportTimer_) std::exchange(cancelReportTimer_, {})();
}

void CaptureSession::report() {
  // Returns before any tally is taken, so without a listener the counts go on adding up.
  if (!onReport_) return;
  std::string text;
  for (size_t i = 0; i < channels_.size(); ++i) {
    if (i > 0) text += "; ";
    text += channelSummary(channels_[i], takeTally(channels_[i].index));
  }
  if (canceller_) {
    if (auto echo = canceller_->report()) text += SessionReport::echoPart(*echo);
  }
  // A copy, so the function being called survives even if the call replaces onReport_.
  OnReport onReport = onReport_;
  onReport(text);
}

std::string CaptureSession::channelSummary(const CaptureChannel& channel,
                                           const ChannelTally& tally) {
  // Stays unset when the channel has no pipeline or its pipeline reports no gain.
  std::optional<float> gain;
  if (auto found = pipelines_.find(channel.index); found != pipelines_.end()) {
    gain = found->second->levelGain();
  }
  return SessionReport::channelSummary(channel.role, tally, gain);
}

}  // namespace brimlow
