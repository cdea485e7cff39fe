/*
 * Drives a CaptureSession through start, routing, reports, pause and stop with scripted sources,
 * transcribers and a collecting sink. Time comes from a manual clock, so the bounds on starting
 * and stopping are tested to the millisecond without waiting. Audio handed to a source passes
 * through that channel's pipeline, and the results come back over the main loop, which the test
 * thread must serve itself. Tests therefore deliver, then settle, and only then look at levels,
 * tallies and the sink.
 */
#include "BLCapture/Session/CaptureSession.h"

#include <gtest/gtest.h>

#include <thread>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Session/ScriptedTranscriber.h"
#include "BLCapture/Session/SessionFakes.h"
#include "Platform/Runtime/WorkerPool.h"
#include "tests/Support/KeptForever.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;
using testing::HalvingCanceller;
using testing::ManualClock;
using testing::ScriptedSource;
using testing::ScriptedTranscriber;
using testing::serveUntilSettled;
using testing::steady;

constexpr size_t kFrame = 960;  // 20 ms

class SessionTest : public ::testing::Test {
 protected:
  // The session's main loop, served by the test thread. Like the process's main loop it is never
  // destroyed: what a stopped run leaves behind (a drain past the bound) may still post to it.
  rt::RunLoop& loop = fixtures::keptForever<rt::RunLoop>();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<CollectingSink> sink = std::make_shared<CollectingSink>();
  std::shared_ptr<ScriptedSource> mic = std::make_shared<ScriptedSource>();
  std::shared_ptr<ScriptedSource> computer = std::make_shared<ScriptedSource>();
  // Borrowed from the session it was made for, and null until a start has made one. When a later
  // attempt fails it goes on pointing at the earlier canceller.
  HalvingCanceller* canceller = nullptr;
  bool cancellerCanBeMade = true;
  int cancellersMade = 0;
  bool withDetector = false;
  std::vector<std::string> reports;

  void SetUp() override {
    mic->wake = &loop;
    computer->wake = &loop;
  }

  // Serves the loop until `source`'s start has been entered (it runs on a thread of its own).
  void serveUntilEntered(ScriptedSource& source) {
    loop.serveUntil([&source] { return source.startEntered.isSettled(); });
  }

  // Channel 0 names channel 1 as its echo reference, which is what makes a session ask for a
  // canceller.
  CaptureChannel micChannel(std::shared_ptr<ScriptedTranscriber> transcriber = nullptr) {
    return {0, "mixed", mic, 1, transcriber, true, {}};
  }
  CaptureChannel computerChannel(std::shared_ptr<ScriptedTranscriber> transcriber = nullptr) {
    return {1, "them", computer, {}, transcriber, false, {}};
  }

  std::shared_ptr<CaptureSession> make(std::vector<CaptureChannel> channels) {
    CaptureSession::Options options;
    options.main = &loop;
    options.clock = clock;
    // The factories hold this fixture's pointer and read its switches when the session calls them,
    // so a test can still set the switches after make() but must do so before the start.
    options.makeCanceller = [this](bool noiseSuppression, double lead,
                                   double maxWait) -> std::unique_ptr<EchoCanceller> {
      // Counted before the refusal below, so failed attempts are included.
      cancellersMade += 1;
      EXPECT_TRUE(noiseSuppression);
      EXPECT_EQ(lead, 0);
      EXPECT_EQ(maxWait, 0.3);
      if (!cancellerCanBeMade) return nullptr;
      auto made = std::make_unique<HalvingCanceller>();
      canceller = made.get();
      return made;
    };
    options.makeDetector = [this]() -> std::unique_ptr<SpeechStream> {
      if (!withDetector) return nullptr;  // the energy rule
      return std::make_unique<testing::LoudnessSpeechStream>(0.03f);
    };
    auto session = CaptureSession::make(std::move(channels), sink, 15s, std::move(options));
    session->setOnReport([this](const std::string& text) { reports.push_back(text); });
    return session;
  }

  // Only launches the start, so that a test can look at the session while a source is still being
  // started.
  rt::OneShot<void> launchStart(const std::shared_ptr<CaptureSession>& session,
                                CaptureSession::StartArgs args = {}) {
    return rt::launch(loop, session->start(std::move(args)));
  }
  void start(const std::shared_ptr<CaptureSession>& session, CaptureSession::StartArgs args = {}) {
    auto done = launchStart(session, std::move(args));
    // Serving comes first: a wait on the thread that serves the loop would never end while the
    // start still needs that loop. The wait afterwards throws whatever the start failed with.
    serveUntilSettled(loop, done);
    done.wait();
  }
  // The description of the error the start failed with.
  std::string failedStart(rt::OneShot<void> done) {
    serveUntilSettled(loop, done);
    try {
      done.wait();
    } catch (const CaptureError& e) {
      return e.description();
    }
    ADD_FAILURE() << "the start did not fail";
    return {};
  }
  void stop(const std::shared_ptr<CaptureSession>& session) {
    auto done = rt::launch(loop, session->stop());
    serveUntilSettled(loop, done);
  }
  // Every pipeline has processed what was delivered, and the main loop has taken its notes.
  void settle(const std::shared_ptr<CaptureSession>& session) {
    // Asking for the gains makes the session wait for each pipeline's queued audio. The loop runs
    // second, because the pipelines post to it while they work.
    session->gains();
    loop.runUntilIdle();
  }
  void deliverFrames(ScriptedSource& source, size_t frames, float rms, uint64_t hostTime = 0) {
    // Each frame is a delivery of its own, so `frames` is also the number of chunks in the tally.
    // All carry the same host time.
    for (size_t i = 0; i < frames; ++i) source.deliver(steady(kFrame, rms), hostTime);
  }
};

// ---- Start

TEST_F(SessionTest, StartsChannelsOneAfterAnotherAndIgnoresASecondStart) {
  // Holding the first source shows the order: while it hangs, the second channel has neither a
  // pipeline nor a started source.
  mic->holdStart = true;
  auto session = make({micChannel(), computerChannel()});
  auto first = launchStart(session);
  serveUntilEntered(*mic);
  EXPECT_TRUE(session->isStarting());
  EXPECT_EQ(session->pipelineCount(), 1u);  // the second is built only after the first started
  EXPECT_FALSE(computer->startEntered.isSettled());

  auto second = launchStart(session);  // while starting: returns at once, no error
  serveUntilSettled(loop, second);
  second.wait();

  mic->releaseStart();
  serveUntilSettled(loop, first);
  first.wait();
  EXPECT_TRUE(session->isRunning());
  EXPECT_FALSE(session->isStarting());
  EXPECT_FALSE(session->isPaused());
  EXPECT_EQ(session->pipelineCount(), 2u);
  EXPECT_FALSE(session->error());
  EXPECT_TRUE(session->hasCanceller());

  start(session);  // while running: nothing happens
  EXPECT_EQ(mic->stops, 0);
  // A start that was not ignored would have made a second canceller.
  EXPECT_EQ(cancellersMade, 1);
  EXPECT_TRUE(reports.empty());
  stop(session);
}

TEST_F(SessionTest, FirstSourceFailingStopsNothing) {
  mic->failWith = std::make_exception_ptr(CaptureError::audio("No microphone here."));
  auto session = make({micChannel(), computerChannel()});
  EXPECT_EQ(failedStart(launchStart(session)), "No microphone here.");
  EXPECT_EQ(session->error(), "No microphone here.");
  EXPECT_FALSE(session->isRunning());
  EXPECT_FALSE(session->isStarting());
  EXPECT_EQ(session->pipelineCount(), 0u);
  // A source that never started is not stopped either.
  EXPECT_EQ(mic->stops, 0);
  EXPECT_FALSE(computer->startEntered.isSettled());
}

TEST_F(SessionTest, EncoderThatCannotBeMadeFailsTheStart) {
  auto session = make({computerChannel()});
  // Opus has no frame length of 30 ms, so the encoder refuses.
  EXPECT_EQ(failedStart(launchStart(session, {.frameMs = 30})),
            CaptureError::encoder(-1).description());
  // The encoder is made before the source is asked to start, so nothing has to be undone.
  EXPECT_FALSE(computer->startEntered.isSettled());
}

TEST_F(SessionTest, TimedOutSourceFailsWithItsRoleSentenceAndIsStoppedWhenItStartsLate) {
  computer->holdStart = true;
  auto session = make({micChannel(), computerChannel()});
  auto done = launchStart(session);
  serveUntilEntered(*computer);
  // One millisecond short of the 15 s bound: the start must still be pending.
  clock->advance(14999ms);
  loop.runUntilIdle();
  EXPECT_FALSE(done.isSettled());
  clock->advance(1ms);
  EXPECT_EQ(failedStart(done), "The computer's sound did not start in time. Try again.");
  EXPECT_EQ(session->error(), "The computer's sound did not start in time. Try again.");
  EXPECT_EQ(mic->stops, 1);
  // The microphone was running and is stopped at once. The computer's source is still inside its
  // start, so its stop has to wait until that returns.
  EXPECT_EQ(computer->stops, 0);
  EXPECT_EQ(session->pipelineCount(), 0u);

  computer->releaseStart();
  computer->stopped.wait();  // the late start is undone at once
  EXPECT_EQ(computer->stops, 1);
}

TEST_F(SessionTest, MicrophoneTimeOutHasTheMicrophoneSentence) {
  mic->holdStart = true;
  auto session = make({micChannel()});
  auto done = launchStart(session);
  serveUntilEntered(*mic);
  clock->advance(15s);
  EXPECT_EQ(failedStart(done),
            "The microphone did not start in time. Try again, or choose another microphone.");
  // Lets the held start return and be undone before the test ends, since it runs on a thread of
  // its own.
  mic->releaseStart();
  mic->stopped.wait();
}

TEST_F(SessionTest, FailedStartFinishesTheTranscribersItStarted) {
  auto micWords = std::make_shared<ScriptedTranscriber>();
  auto theirWords = std::make_shared<ScriptedTranscriber>();
  computer->failWith = std::make_exception_ptr(CaptureError::systemAudioDenied(-3));
  auto session = make({micChannel(micWords), computerChannel(theirWords)});
  failedStart(launchStart(session));
  EXPECT_TRUE(micWords->finished.isSettled());
  EXPECT_TRUE(theirWords->finished.isSettled());  // started before its source failed
  EXPECT_EQ(mic->stops, 1);
}

TEST_F(SessionTest, CancellerThatCannotBeMadeIsReportedOnceAndTheMicGoesUnchanged) {
  // The missing canceller does not fail the start: it is reported at once, without waiting for the
  // periodic report.
  cancellerCanBeMade = false;
  auto session = make({micChannel(), computerChannel()});
  start(session);
  EXPECT_EQ(reports, std::vector<std::string>{std::string(SessionReport::kNoCanceller)});
  EXPECT_FALSE(session->hasCanceller());
  deliverFrames(*mic, 10, 0.1f);
  settle(session);
  // The test canceller halves what it is given, so a level still at 0.1 rather than 0.05 shows the
  // audio went round it.
  EXPECT_NEAR(session->rmsLevels().at(0), 0.1f, 1e-6);
  stop(session);
}

TEST_F(SessionTest, NoEchoReferenceMakesNoCanceller) {
  auto session = make({computerChannel()});
  start(session);
  EXPECT_EQ(cancellersMade, 0);
  EXPECT_TRUE(reports.empty());
  stop(session);
}

TEST_F(SessionTest, EmptyChannelListStartsAtOnceWithItsReportLoop) {
  auto session = make({});
  start(session);
  EXPECT_TRUE(session->isRunning());
  // The one armed timer is the periodic report. With no channels its text is empty, but it is
  // still sent.
  EXPECT_EQ(clock->armed(), 1u);
  clock->advance(5s);
  loop.runUntilIdle();
  EXPECT_EQ(reports, std::vector<std::string>{""});
  stop(session);
}

// ---- Routing

TEST_F(SessionTest, ReferenceFeedsTheCancellerAndItsOwnPipelineMicGoesOnlyThroughTheCanceller) {
  auto session = make({micChannel(), computerChannel()});
  start(session);
  const std::vector<float> theirs = steady(4 * kFrame, 0.1f);
  // Distinct host times mark which side of the canceller each buffer reached: 111 and 333 as
  // reference, 222 as microphone audio.
  computer->deliver(theirs, 111);
  mic->deliver(steady(4 * kFrame, 0.1f), 222);
  computer->deliver({}, 333);  // counted, but neither referenced nor pushed
  settle(session);

  EXPECT_EQ(canceller->referenced(), theirs);
  // The empty buffer still arrives with its time, though it adds no samples to the reference.
  EXPECT_EQ(canceller->referenceTimes(), (std::vector<uint64_t>{111, 333}));
  EXPECT_EQ(canceller->processTimes(), (std::vector<uint64_t>{222}));
  EXPECT_NEAR(session->rmsLevels().at(1), 0.1f, 1e-6);   // unchanged
  EXPECT_NEAR(session->rmsLevels().at(0), 0.05f, 1e-6);  // the canceller's frames
  EXPECT_EQ(session->tally().at(0).chunks, 1);
  EXPECT_EQ(session->tally().at(0).samples, 3840);
  // The peak is taken after the canceller, from 0.05, while the chunks and samples count what the
  // source delivered: one chunk of 4 * 960 = 3840.
  EXPECT_NEAR(session->tally().at(0).peak, meterValue(0.05f), 1e-5);
  EXPECT_EQ(session->tally().at(1).chunks, 2);
  EXPECT_EQ(session->tally().at(1).samples, 3840);
  stop(session);
}

TEST_F(SessionTest, ARecordingMadeAnewRestartsItsSideOfTheCanceller) {
  auto session = make({micChannel(), computerChannel()});
  start(session);
  computer->restart();
  mic->restart();
  mic->restart();
  EXPECT_EQ(canceller->restarts(),
            (std::vector<std::string>{"reference", "microphone", "microphone"}));
  stop(session);

  // A later session without a canceller leaves the old one alone.
  cancellerCanBeMade = false;
  // Uses the same two sources, whose restarts must now go to the new session. Its factory refuses,
  // so `canceller` still points at the first session's, which that session keeps alive.
  auto plain = make({micChannel(), computerChannel()});
  start(plain);
  mic->restart();
  computer->restart();
  stop(plain);
  EXPECT_EQ(canceller->restarts().size(), 3u);
}

TEST_F(SessionTest, PaddingEncodingAndNumbersFollowTheTranscriberAndTheStart) {
  // Replaced before make(), which hands the session whatever sink the fixture holds at that
  // moment.
  sink = std::make_shared<CollectingSink>(/*keepsAudio=*/true);
  auto words = std::make_shared<ScriptedTranscriber>();
  // Both override the padding; only the transcribed channel takes it.
  auto session = make({CaptureChannel{0, "mixed", mic, {}, words, false, 5},
                       CaptureChannel{1, "them", computer, {}, {}, false, 5}});
  // Only channel 1 is given a start number, so channel 0 counts from 0. The start time is rounded
  // down to a whole frame, 1234 to 1220.
  start(session, {.seqs = {{1, 41}}, .startMs = 1234, .frameMs = 20});
  for (ScriptedSource* source : {mic.get(), computer.get()}) {
    // The loud frame has index 20. With the usual padding of 15 the packets cover frames 5 to 35,
    // which is 31; with the override of 5 they cover 15 to 25, which is 11.
    deliverFrames(*source, 20, 0.0f);  // one loud frame after quiet
    deliverFrames(*source, 1, 0.1f);
    deliverFrames(*source, 20, 0.0f);
  }
  settle(session);
  EXPECT_EQ(words->frames, 11);  // 5 pre-roll, 1 speech, 5 hang-over
  EXPECT_EQ(session->tally().at(0).frames, 11);
  EXPECT_EQ(session->tally().at(1).frames, 31);
  stop(session);

  auto kept = sink->frames(0);  // the sink keeps audio: encoded, but neither counted nor ended
  ASSERT_EQ(kept.size(), 11u);
  EXPECT_EQ(kept.front().seq, 0);
  EXPECT_EQ(kept.front().t, 1220 + 15 * 20);
  EXPECT_TRUE(sink->ends(0).empty());

  auto frames = sink->frames(1);
  ASSERT_EQ(frames.size(), 31u);  // 15 pre-roll, 1 speech, 15 hang-over
  EXPECT_EQ(frames.front().seq, 41);
  EXPECT_EQ(frames.front().t, 1220 + 5 * 20);
  // 31 packets numbered from 41 end at 71, and the end mark carries that same number, with the
  // time of frame 35.
  EXPECT_EQ(frames.back().seq, 71);
  EXPECT_EQ(sink->ends(1), (std::vector<CollectingSink::End>{{1, 71, 1220 + 35 * 20}}));
}

// ---- Events, levels, report

TEST_F(SessionTest, ReportTextIsExact) {
  // The detector hears speech above 0.03. The microphone's level of 0.0188 stays below that, which
  // is why its report has audio coming in but 0 frames sent.
  withDetector = true;  // gives the microphone's gate a level control; speech above 0.03
  auto session = make({micChannel(), computerChannel()});
  start(session, {.gains = {{0, 12.0f}}});
  canceller->scripted = EchoCanceller::Report{9.8, 250, 0, 35.0, 0, 7.5, std::nullopt};
  // Microphone: halved by the canceller, then +12 dB: a level of 0.0188, meter 0.43.
  deliverFrames(*mic, 250, 0.00944f);
  // Computer: 81 loud frames (meter 0.61) then quiet: 81 + 15 hang-over packets.
  deliverFrames(*computer, 81, 0.0396f);
  // Makes up 250 deliveries for this channel too, 250 * 960 = 240000 samples.
  deliverFrames(*computer, 169, 0.0f);
  settle(session);
  // A millisecond short of the 5 s period, so no report may have come yet.
  clock->advance(4999ms);
  loop.runUntilIdle();
  EXPECT_TRUE(reports.empty());
  clock->advance(1ms);
  loop.runUntilIdle();
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0],
            "mixed: 250 chunks / 240000 samples in, 0 frames sent, peak 0.43, gain +12 dB; them: "
            "250 chunks / 240000 samples in, 96 frames sent, peak 0.61; echo: 9.8 dB out over 250 "
            "frames, AEC3's ERLE 7.5 dB, delay none yet, 0 without their reference, reference "
            "ahead by 35 ms, 0 chunks with no time");

  canceller->scripted.reset();  // a canceller with nothing to say adds no echo part
  clock->advance(5s);
  loop.runUntilIdle();
  // The second report starts again from zero: sending a report empties the tally. The gain is a
  // current value and stays.
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[1],
            "mixed: 0 chunks / 0 samples in, 0 frames sent, peak 0.00, gain +12 dB; them: 0 "
            "chunks / 0 samples in, 0 frames sent, peak 0.00");

  stop(session);  // the last partial period is never reported
  clock->advance(10s);
  loop.runUntilIdle();
  EXPECT_EQ(reports.size(), 2u);
  EXPECT_EQ(sink->frames(1).size(), 96u);
  EXPECT_EQ(sink->ends(1).size(), 1u);
}

TEST_F(SessionTest, WithoutAReportCallbackTalliesKeepCounting) {
  auto session = make({computerChannel()});
  session->setOnReport({});
  start(session);
  deliverFrames(*computer, 3, 0.0f);
  settle(session);
  clock->advance(5s);
  loop.runUntilIdle();
  deliverFrames(*computer, 2, 0.0f);
  settle(session);
  clock->advance(5s);
  loop.runUntilIdle();
  // 3 + 2 chunks: with nobody to report to, the period passes without emptying the tally.
  EXPECT_EQ(session->tally().at(1).chunks, 5);
  EXPECT_TRUE(reports.empty());
  stop(session);
}

TEST_F(SessionTest, SustainedSpeechIsAnnouncedOncePerChannel) {
  struct Case {
    bool transcribed;
    int64_t frameMs;
  };
  // The speech is counted in transcribed frames of 20 ms or in packets of 60 ms. Both reach 3000
  // ms exactly, after 150 or 50 of them.
  for (Case c : {Case{true, 20}, Case{false, 60}}) {
    SCOPED_TRACE(c.transcribed ? "transcribed" : "audio");
    auto source = std::make_shared<ScriptedSource>();
    auto words = c.transcribed ? std::make_shared<ScriptedTranscriber>() : nullptr;
    auto session = make({CaptureChannel{1, "them", source, {}, words, false, {}}});
    std::vector<int64_t> announced;
    session->setOnSustainedSpeech([&](int64_t channel) { announced.push_back(channel); });
    start(session, {.frameMs = c.frameMs});
    deliverFrames(*source, 149, 0.1f);  // 2980 ms of speech frames
    settle(session);
    EXPECT_TRUE(announced.empty());
    // Enough for nearly 5 s of speech in all, yet the total must stop at 3000 and the announcement
    // must not come again.
    deliverFrames(*source, 100, 0.1f);
    settle(session);
    EXPECT_EQ(announced, std::vector<int64_t>{1});
    EXPECT_EQ(session->speechMs().at(1), 3000);  // nothing is added once announced
    EXPECT_TRUE(session->spoken().contains(1));
    stop(session);
  }
}

TEST_F(SessionTest, TalkWhilePausedIsTheirsOnly) {
  auto session = make({micChannel(), computerChannel()});
  start(session);
  deliverFrames(*computer, 10, 0.1f);
  settle(session);
  EXPECT_GT(session->level(), 0);
  session->pause();
  // The shown levels drop at once, without waiting for the next reading.
  EXPECT_EQ(session->level(), 0);
  EXPECT_TRUE(session->levels().empty());

  auto loudFor = [&](ScriptedSource& source, int steps) {
    for (int i = 0; i < steps; ++i) {
      // Ten frames are 200 ms of audio, and the clock moves by as much only after they are
      // settled. The first reading is thus at 0 s, the 40th at 7.8 s and the 41st at 8 s, where
      // the talk is noticed.
      deliverFrames(source, 10, 0.5f);  // one level reading per 200 ms
      settle(session);
      clock->advance(200ms);
    }
  };
  // 50 steps are 10 s, more than the 8 s that would be enough on the other channel.
  loudFor(*mic, 50);  // the user's own channel never counts
  EXPECT_FALSE(session->talkWhilePaused());
  EXPECT_NEAR(session->rmsLevels().at(0), 0.25f, 1e-6);  // raw levels still change
  EXPECT_TRUE(session->levels().empty());
  EXPECT_EQ(session->level(), 0);

  loudFor(*computer, 40);  // 0 ... 7.8 s
  EXPECT_FALSE(session->talkWhilePaused());
  loudFor(*computer, 1);  // 8 s
  EXPECT_TRUE(session->talkWhilePaused());
  // Reports came and emptied the tally meanwhile; the paused readings never raised the peak.
  EXPECT_EQ(session->tally().at(1).peak, 0);
  EXPECT_GT(session->tally().at(1).chunks, 0);

  // Resuming clears the notice.
  session->resume();
  EXPECT_FALSE(session->talkWhilePaused());
  stop(session);
}

TEST_F(SessionTest, LinesReachTheSinkThenTheSessionsCallback) {
  auto words = std::make_shared<ScriptedTranscriber>();
  auto session = make({computerChannel(words)});
  std::vector<TranscribedLine> told;
  session->setOnLine([&](const TranscribedLine& line) { told.push_back(line); });
  start(session);
  TranscribedLine line{1, 100, 900, "hello there", 12, {}, "them", {}, {}, {}};
  // The line comes from a worker thread while the session's callback needs the main loop, so the
  // loop is served until the line was told, and only then is the delivery waited for.
  auto delivered = rt::launch(rt::WorkerPool::shared(), words->onLine()(line));
  loop.serveUntil([&] { return !told.empty(); });
  delivered.wait();
  EXPECT_EQ(sink->items(), std::vector<CollectingSink::Item>{line});
  EXPECT_EQ(told, std::vector<TranscribedLine>{line});
  stop(session);
}

// ---- Pause, resume, stop

TEST_F(SessionTest, PauseDropsAudioUntilResume) {
  auto session = make({computerChannel()});
  // Pausing counts only while the session runs, so it must not be remembered for the coming start.
  session->pause();  // before the start: nothing
  EXPECT_FALSE(session->isPaused());
  start(session);
  deliverFrames(*computer, 10, 0.1f);  // 0 ... 180 ms
  session->pause();
  session->pause();
  EXPECT_TRUE(session->isPaused());
  // Dropped frames still move the channel's time on: 10 + 50 frames of 20 ms put the next one at
  // 1200 ms.
  deliverFrames(*computer, 50, 0.1f);  // 200 ... 1180 ms, gate off
  session->resume();
  session->resume();
  EXPECT_FALSE(session->isPaused());
  deliverFrames(*computer, 10, 0.1f);  // 1200 ... 1380 ms
  settle(session);
  stop(session);
  session->pause();  // after the stop: nothing
  EXPECT_FALSE(session->isPaused());

  std::vector<int64_t> times, seqs;
  for (auto& frame : sink->frames(1)) {
    times.push_back(frame.t);
    seqs.push_back(frame.seq);
  }
  std::vector<int64_t> wantTimes, wantSeqs;
  for (int64_t i = 0; i < 20; ++i) {
    // The times jump from 180 to 1200 across the pause, but the numbers run on without a gap.
    wantTimes.push_back(i < 10 ? i * 20 : 1200 + (i - 10) * 20);
    wantSeqs.push_back(i);
  }
  EXPECT_EQ(times, wantTimes);
  EXPECT_EQ(seqs, wantSeqs);
  EXPECT_TRUE(sink->ends(1).empty());  // a pause cuts an utterance without an end
}

TEST_F(SessionTest, StartedPausedSendsNothingWhileItsSourcesStart) {
  for (bool startPaused : {false, true}) {
    SCOPED_TRACE(startPaused);
    auto source = std::make_shared<ScriptedSource>();
    // Twenty frames arrive from inside the source's own start, so a pause set only after the start
    // had returned would come too late to drop them.
    source->duringStart = steady(20 * kFrame, 0.1f);  // audio before start() even returns
    auto collected = std::make_shared<CollectingSink>();
    sink = collected;
    auto session = make({CaptureChannel{1, "them", source, {}, {}, false, {}}});
    start(session, {.startPaused = startPaused});
    EXPECT_EQ(session->isPaused(), startPaused);
    settle(session);
    session->resume();
    deliverFrames(*source, 5, 0.1f);
    settle(session);
    stop(session);
    // Unpaused, the 20 early frames and the 5 later ones are sent; started paused, only the 5 that
    // follow the resume.
    EXPECT_EQ(collected->frames(1).size(), startPaused ? 5u : 25u);
  }
}

TEST_F(SessionTest, StopStopsSourcesDropsPipelinesAndKeepsTheTallies) {
  auto session = make({micChannel(), computerChannel()});
  auto idle = rt::launch(loop, session->stop());  // not running: returns at once
  serveUntilSettled(loop, idle);
  EXPECT_EQ(mic->stops, 0);

  start(session);
  deliverFrames(*computer, 200, 0.1f);
  settle(session);
  stop(session);
  EXPECT_EQ(mic->stops, 1);
  EXPECT_EQ(computer->stops, 1);
  EXPECT_FALSE(session->isRunning());
  EXPECT_FALSE(session->isPaused());
  EXPECT_EQ(session->pipelineCount(), 0u);
  EXPECT_TRUE(session->levels().empty());
  EXPECT_TRUE(session->rmsLevels().empty());
  EXPECT_EQ(session->level(), 0);
  EXPECT_TRUE(session->gains().empty());
  // The tally and the speech time outlast the stop, while levels, gains and pipelines are cleared.
  // 200 frames are 4000 ms, but the speech count ends at 3000.
  EXPECT_EQ(session->tally().at(1).chunks, 200);
  EXPECT_EQ(session->speechMs().at(1), 3000);
  EXPECT_EQ(clock->armed(), 0u);  // no report loop, no bound left

  computer->deliver(steady(10 * kFrame, 0.1f));  // a straggler after the stop goes nowhere
  loop.runUntilIdle();
  EXPECT_EQ(sink->frames(1).size(), 200u);
}

TEST_F(SessionTest, StopWaitsForQueuedFramesToReachTheSink) {
  rt::OneShot<void> hold;
  // The sink takes nothing until this is settled, so the frames stay queued between the pipeline
  // and the sink.
  sink->holdFrames = hold;
  auto session = make({computerChannel()});
  start(session);
  deliverFrames(*computer, 30, 0.1f);
  deliverFrames(*computer, 20, 0.0f);
  settle(session);
  auto stopped = rt::launch(loop, session->stop());
  loop.runUntilIdle();
  // All else has run, so only the held sink can be keeping the stop waiting.
  EXPECT_FALSE(stopped.isSettled());
  hold.settle();
  serveUntilSettled(loop, stopped);
  // Everything of the run was delivered before the stop returned.
  EXPECT_EQ(sink->frames(1).size(), 45u);
  EXPECT_EQ(sink->ends(1).size(), 1u);
  EXPECT_EQ(sink->count(), 46u);
}

TEST_F(SessionTest, StopGivesUpOnASinkThatNeverTakesFramesAfterTheBound) {
  rt::OneShot<void> never;
  sink->holdFrames = never;
  auto session = make({computerChannel()});
  start(session);
  deliverFrames(*computer, 5, 0.1f);
  settle(session);
  auto stopped = rt::launch(loop, session->stop());
  // Lets the stop get as far as arming its bound before the clock moves; time advanced earlier
  // would not count towards it.
  loop.runUntilIdle();
  clock->advance(3999ms);
  loop.runUntilIdle();
  EXPECT_FALSE(stopped.isSettled());
  // The stop now gives up at 4 s and returns although the sink is still held.
  clock->advance(1ms);
  serveUntilSettled(loop, stopped);
  never.settle();  // lets the drain finish before the test ends
}

TEST_F(SessionTest, TranscribersFinishInTurnAndTheRestGoOnPastTheBound) {
  auto first = std::make_shared<ScriptedTranscriber>();
  auto second = std::make_shared<ScriptedTranscriber>();
  first->holdFinish = true;
  second->holdFinish = true;
  auto session = make({micChannel(first), computerChannel(second)});
  start(session);
  auto stopped = rt::launch(loop, session->stop());
  loop.runUntilIdle();
  // The finishes run one by one, so a transcriber that hangs holds up the next until the bound has
  // passed.
  EXPECT_TRUE(first->finishBegun.isSettled());
  EXPECT_FALSE(second->finishBegun.isSettled());  // one after the other
  clock->advance(4s);
  serveUntilSettled(loop, stopped);
  // The bound passed with the first still busy: the second is finished anyway.
  loop.runUntilIdle();
  // The stop has returned, but its remaining work goes on without it, so the second transcriber is
  // still told to finish.
  EXPECT_TRUE(second->finishBegun.isSettled());
  first->releaseFinish();
  second->releaseFinish();
  loop.runUntilIdle();
  EXPECT_TRUE(first->finished.isSettled());
  EXPECT_TRUE(second->finished.isSettled());
}

TEST_F(SessionTest, StopReturnsOnceTheLastTranscriberFinished) {
  auto first = std::make_shared<ScriptedTranscriber>();
  auto second = std::make_shared<ScriptedTranscriber>();
  first->holdFinish = true;
  auto session = make({micChannel(first), computerChannel(second)});
  start(session);
  auto stopped = rt::launch(loop, session->stop());
  loop.runUntilIdle();
  EXPECT_FALSE(second->finishBegun.isSettled());
  first->releaseFinish();
  serveUntilSettled(loop, stopped);
  EXPECT_TRUE(second->finished.isSettled());
  // Finished in time, the stop must also take its own bound off the clock.
  EXPECT_EQ(clock->armed(), 0u);
}

TEST_F(SessionTest, GainsAndPauseVoicesOfTheRightChannels) {
  withDetector = true;
  auto labelling = std::make_shared<ScriptedTranscriber>(true);
  auto plain = std::make_shared<ScriptedTranscriber>(false);
  auto session = make({micChannel(labelling), computerChannel(plain)});
  start(session, {.gains = {{1, 3.0f}}});
  // Only the microphone's channel has a level control, so the 3 dB given for channel 1 have no
  // effect. Channel 0 was given no gain and shows its starting value of 20 dB.
  EXPECT_EQ(session->gains(), (std::map<int64_t, float>{{0, 20.0f}}));
  stop(session);
  EXPECT_TRUE(session->gains().empty());
  // Only the channel whose transcriber labels voices has an entry. It is there even with nothing
  // counted, and it is still there after the stop.
  EXPECT_EQ(session->pauseVoices(), (std::map<int64_t, PauseVoices>{{0, PauseVoices{}}}));
}

// ---- Threads

TEST_F(SessionTest, SourcesDeliverOnTheirOwnThreadsThroughPauseResumeAndStop) {
  auto session = make({micChannel(), computerChannel()});
  start(session);
  // Settled at buffer 300 of either thread, so the stop comes only after a good part of the audio
  // was delivered.
  rt::OneShot<void> halfway;
  auto play = [&](ScriptedSource& source, uint64_t hostTime) {
    for (int i = 0; i < 600; ++i) {  // 10 ms buffers
      // Each source keeps its own host time and moves it on by 10 ms in nanoseconds for every
      // buffer.
      source.deliver(steady(480, 0.1f), hostTime += 10'000'000);
      if (i == 300) halfway.settle();
    }
  };
  std::thread micThread(play, std::ref(*mic), 0), computerThread(play, std::ref(*computer), 5);
  // Pauses and resumes come from the main thread while both sources deliver on theirs, so the gate
  // changes in the middle of the stream.
  for (int i = 0; i < 10; ++i) {
    session->pause();
    loop.runUntilIdle();
    session->resume();
    loop.runUntilIdle();
  }
  halfway.wait();
  stop(session);  // while the sources still deliver
  const size_t afterStop = sink->count();
  micThread.join();
  computerThread.join();
  loop.runUntilIdle();
  EXPECT_EQ(sink->count(), afterStop);  // nothing of the run follows its stop
  for (int64_t channel : {0, 1}) {
    auto frames = sink->frames(channel);
    for (size_t i = 1; i < frames.size(); ++i) {
      // However the pauses fell, the numbers have no gap, and the times only go forward, with
      // jumps where audio was dropped.
      EXPECT_EQ(frames[i].seq, frames[i - 1].seq + 1);
      EXPECT_GT(frames[i].t, frames[i - 1].t);
    }
  }
}

}  // namespace
}  // namespace brimlow
