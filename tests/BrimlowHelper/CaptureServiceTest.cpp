// The capture service in process, on a loop the test serves, with scripted sources and
// permissions and a clock the test advances: every timer and time-out is deterministic.
#include "BrimlowHelper/CaptureService.h"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Session/SessionFakes.h"
#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "BrimlowHelper/ProcessStats.h"
#include "BrimlowHelper/RelayTranscriber.h"
#include "Platform/Runtime/SerialQueue.h"
#include "Platform/Speech/DecoderSettings.h"
#include "tests/BrimlowHelper/PacketFile.h"
#include "tests/Support/FakeEmbedding.h"
#include "tests/Support/KeptForever.h"
#include "tests/Support/ScriptedSpeechEngine.h"
#include "tests/Support/SpeakerModels.h"
#include "tests/Support/SpeechFixtures.h"
#include "tests/Support/ThreadsNamed.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::HalvingCanceller;
using testing::LittleEndian;
using testing::ManualClock;
using testing::Packet;
using testing::PacketFile;
using testing::ScriptedSource;
using testing::serveUntilSettled;
using Kind = WireOut::Kind;
using Mode = CaptureCommand::Mode;
using Source = CaptureCommand::Source;
using State = CaptureService::State;
using Strings = std::vector<std::string>;

// The one answer to an open or a start that comes while the service is taken, be it armed, waiting
// in an open or a start of its own, or running.
constexpr const char* kAlreadyRunning = "failed: A recording is already running.";

// Copies the characters as they are, with no terminator, so an empty string becomes an empty
// payload.
Wire::Bytes bytes(const std::string& text) {
  return Wire::Bytes(text.begin(), text.end());
}

// The scripted members must be set in the right order. detectAbove, deliverOn, engine and
// recogniser are read once, by make(). micStatus, permission, input, failNew and duringStartNew
// are read afresh when the service asks for a permission or a source, so a test may change them
// under a running service.
class CaptureServiceTest : public ::testing::Test {
 protected:
  // Never destroyed, like the process's main loop: what a stopped run leaves may still post.
  rt::RunLoop& loop = fixtures::keptForever<rt::RunLoop>();
  // Every service made in a test shares this clock, so time runs on from one case of a table to
  // the next and does not start at zero again.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  // All services of a test write to this one file. A test with several cases therefore notes
  // file.count() before a step and looks only at the packets from there on.
  PacketFile file;
  // Sources come in pairs, the microphone first and the computer's sound second. After an open
  // they are made[0] and made[1], and a switch appends made[2] and made[3]. Tests that loop over
  // cases clear the list, so that the indexes start at 0 for each case.
  std::vector<std::shared_ptr<ScriptedSource>> made;  // every source, in the order made
  // Scripted permissions and inputs for the devices.
  std::string micStatus = "authorized";
  // Left unsettled it holds an open at the permission ask until the test settles it, which is how
  // a test gets commands in while an open is still under way.
  std::optional<rt::OneShot<bool>> permission;  // answers the ask when set, else allowed
  // Unset stands for a computer with no preferred input: the service then names the system default
  // and asks for the microphone without a device id.
  std::optional<AudioInput> input;
  // The device id asked for at each making of a microphone, with nullopt for the system default.
  std::vector<std::optional<uint32_t>> micDevices;
  int probes = 0;
  // make() puts a new service in place of the old one, and the destructor looks after the last one
  // only.
  std::unique_ptr<CaptureService> service;
  // Given to every source made from now on.
  std::exception_ptr failNew;
  // Handed to each new source as its duringStart samples, so that sound can arrive while a session
  // is still starting. Empty by default.
  std::vector<float> duringStartNew;
  // Gates hear speech above this RMS and channel 0 gets a level control; else the energy rule.
  std::optional<float> detectAbove;
  // Where the sessions hand frames to the sink; the worker pool when not set.
  rt::Executor* deliverOn = nullptr;
  // The speech engine of the services made from now on: none unless a test makes it available.
  std::vector<std::shared_ptr<testing::ScriptedSpeechEngine>> engines;  // kept for their runs
  // Has to stay declared below `engines`: this initialiser runs newEngine(), which pushes into
  // that vector, and members are constructed in the order they are declared.
  std::shared_ptr<testing::ScriptedSpeechEngine> engine = newEngine(false);
  bool recogniser = false;  // the build's own speech engine instead of the scripted one

  // Stops a session that a test left running, perhaps after a failed assertion. This has to happen
  // in the destructor's body, where the packet file, the clock and the scripted members that the
  // stop still uses are all alive.
  ~CaptureServiceTest() override {
    if (service && service->session()) run(service->stop("tear-down"));
  }

  // The engine is also stored in `engines`, because make() hands the service a plain pointer.
  // Without that second owner, giving `engine` a new value for the next case would free one that
  // an earlier run may still be using.
  std::shared_ptr<testing::ScriptedSpeechEngine> newEngine(bool available) {
    auto made = std::make_shared<testing::ScriptedSpeechEngine>();
    made->setAvailable(available);
    engines.push_back(made);
    return made;
  }

  std::shared_ptr<ScriptedSource> source() {
    auto made = std::make_shared<ScriptedSource>();
    made->wake = &loop;
    // Copied at this moment: changing failNew later does not touch sources that exist already. A
    // test that wants a source from a finished open to fail sets failWith on that source itself.
    made->failWith = failNew;
    made->duringStart = duringStartNew;
    // The local variable hides the member of the same name, hence `this->`.
    this->made.push_back(made);
    return made;
  }

  // The callbacks hold `this` and read the members at each call, so one maker follows whatever the
  // test sets later on.
  SourceMaker maker() {
    SourceMaker maker;
    maker.microphoneStatus = [this] { return micStatus; };
    maker.requestMicrophone = [this]() -> rt::Task<bool> {
      if (!permission) co_return true;
      // The copy lives in the coroutine's frame, so the ask can go on waiting even if the test
      // resets or replaces `permission`. Settling the member still answers it, as the copies share
      // one result.
      rt::OneShot<bool> answer = *permission;
      co_return co_await answer;
    };
    // Ignores which device was asked for and answers with the scripted input. A test therefore
    // changes `input` before the step that makes the service look the device up.
    maker.preferredInput = [this](const std::optional<std::string>&) { return input; };
    maker.probeSystemAudio = [this] { probes += 1; };
    maker.makeMicrophone = [this](std::optional<uint32_t> device) {
      micDevices.push_back(device);
      return source();
    };
    maker.makeSystemAudio = [this] { return source(); };
    // The argument is ignored: a scripted source gives out what the test delivers through it.
    maker.makeSynthetic = [this](float) { return source(); };
    return maker;
  }

  // Builds a service from the members as they stand now. With `oneShot` the service quits after a
  // stop or a failed open, while the plain form stays idle and can be opened again.
  void make(Source::Kind kind = Source::Kind::synthetic, bool oneShot = false) {
    CaptureService::Environment env;
    env.main = &loop;
    // Measuring on the same loop, and not on a thread of its own, keeps the measurement in a fixed
    // order with the timers and commands that the test serves.
    env.measureOn = &loop;
    env.clock = clock;
    env.sources = maker();
    // Takes the place of the real echo canceller in the sessions. The start's log line about AEC3
    // does not depend on it and is expected unchanged.
    env.session.makeCanceller = [](bool, double, double) -> std::unique_ptr<EchoCanceller> {
      return std::make_unique<HalvingCanceller>();
    };
    env.session.deliverOn = deliverOn;
    // The threshold is captured by value, so setting detectAbove after make() has no effect on
    // this service. A null detector leaves the gate on its energy rule.
    env.session.makeDetector = [above = detectAbove]() -> std::unique_ptr<SpeechStream> {
      if (!above) return nullptr;
      return std::make_unique<testing::LoudnessSpeechStream>(*above);
    };
    // Fixed figures, so that a status packet can be compared field by field: 1000, 600 and 2.5
    // come back in that order.
    env.measure = [] { return ProcessStats{1000, 600, 2.5}; };
    // Answers false even when detectAbove gives the sessions a detector. It goes with the 0 in the
    // started packet and the "not found" line that the start test expects.
    env.detectorLoaded = [] { return false; };
    // The service gets a bare pointer and does not keep the scripted engine alive; `engines` does.
    env.speech = recogniser ? &speech::defaultSpeechEngine() : engine.get();
    // The new service is complete before the assignment destroys the old one, so for a moment both
    // exist on the same loop and packet file.
    service = std::make_unique<CaptureService>(Source{kind, {}}, file.out(), oneShot, env);
  }

  // Returns while the task may still be waiting, for tests that act in the middle of a command.
  // The task gets on only when the loop is served afterwards.
  rt::OneShot<void> launch(rt::Task<void> task) { return rt::launch(loop, std::move(task)); }
  // Serves the loop until the task is over. A task that waits for the test itself, such as a held
  // start, a time-out on the manual clock or the shell's "transcribed", would hang here, because
  // nothing could release it. Those tests use launch() and serve the loop by hand.
  void run(rt::Task<void> task) {
    rt::OneShot<void> done = launch(std::move(task));
    serveUntilSettled(loop, done);
    done.wait();
  }
  // Returns once the command has been dealt with completely, so its packets and the new state can
  // be checked on the next line.
  void handle(Wire::In command, const std::string& payload = "") {
    run(service->handle(command, bytes(payload)));
  }
  // The assertion at the end leaves only this helper when it fails, not the test that called it.
  // Tests that must not go on without a run check the state again.
  void openAndStart(const std::string& start = R"({"frame_ms": 20})") {
    handle(Wire::In::open, "{}");
    handle(Wire::In::start, start);
    ASSERT_EQ(service->state(), State::running);
  }
  // Moves the clock on in steps, running what falls due after each.
  void advance(std::chrono::nanoseconds by, std::chrono::nanoseconds step = 100ms) {
    // Small steps let a repeating timer fire and be set again in between: 1 s is ten steps of 100
    // ms, which gives the ten levels packets of the start test. The loop ends at the first step
    // that reaches `by`, so 250 ms would move the clock by 300 ms.
    for (auto passed = 0ns; passed < by; passed += step) {
      clock->advance(step);
      loop.runUntilIdle();
    }
  }
  // Stops as soon as the source's start has been entered, not when it is over. With holdStart set,
  // this leaves the service in the middle of its start.
  void serveUntilEntered(ScriptedSource& source) {
    loop.serveUntil([&source] { return source.startEntered.isSettled(); });
  }

  std::shared_ptr<testing::ScriptedAnalyzer> startWithASlowRecogniser();

  // `from` counts packets of every kind, not only those of the kind asked for, so a file.count()
  // taken before a step picks out just what the step sent.
  Strings ended(size_t from = 0) const { return file.texts(Kind::ended, from); }
  Strings logs(size_t from = 0) const { return file.texts(Kind::log, from); }
  // Gives the first opened packet at or after `from`. If there is none, at() throws and the test
  // fails there instead of reading past the end.
  json opened(size_t from = 0) const { return PacketFile::json(file.of(Kind::opened, from).at(0)); }
};

// ---- Open

TEST_F(CaptureServiceTest, OpenSendsTheSourcesAndRefusesASecondOpen) {
  make();
  // A payload that cannot be parsed counts as an open with no settings and arms the service. The
  // comparison below takes in the whole object, so it also shows that the transcribing fields are
  // absent when nobody asked to transcribe.
  handle(Wire::In::open, "not json");
  EXPECT_EQ(service->state(), State::armed);
  EXPECT_EQ(opened(), json::parse(R"({"microphone":null,
      "description":"made-up sound on both channels"})"));
  // Both sources are made at the open but not started: only the start command sets them going.
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(probes, 0);
  for (auto& source : made) EXPECT_FALSE(source->startEntered.isSettled());

  const size_t before = file.packets().size();
  // The refusal is an "ended" packet although the first open is still in force, and it must come
  // before any source is made, so the count stays at two.
  handle(Wire::In::open, "{}");
  EXPECT_EQ(file.kinds(before), Strings{"ended"});
  EXPECT_EQ(ended(), Strings{kAlreadyRunning});
  EXPECT_EQ(made.size(), 2u);
}

TEST_F(CaptureServiceTest, OpenThatAsksToTranscribeSaysWhyNothingWillAndKeepsTheQuietSetting) {
  make();
  handle(Wire::In::open,
         R"({"transcribe": true, "other_side_quiet_ms": 999, "apple_finish": true})");
  EXPECT_EQ(logs(),
            (Strings{"transcriber: pocketsphinx is told to finish at an utterance end (a test run)",
                     "capture: the computer's sound ends a line after 999 ms of quiet"}));
  json object = opened();
  EXPECT_EQ(object["transcribes"], false);
  EXPECT_EQ(object["labels_by_voice"], json::array());
  EXPECT_EQ(object["transcriber"],
            "this computer cannot transcribe: this system has no on-device transcriber");
  // The description and the microphone, plus the three transcribing fields, which are present even
  // when the answer is no.
  EXPECT_EQ(object.size(), 5u);

  // The start names no mode and so gets the audio mode, which needs no transcriber. That is why it
  // succeeds after an open that said this computer cannot transcribe.
  handle(Wire::In::start, R"({"frame_ms": 20})");
  const auto& channels = service->session()->channels();
  ASSERT_EQ(channels.size(), 2u);
  // 999 ms over frames of 20 ms is 49.95, and the part frame is dropped: 49, not 50. The setting
  // touches the computer's sound only, so the microphone's channel keeps its default.
  EXPECT_EQ(channels[1].padFrames, 49);
  EXPECT_EQ(channels[0].padFrames, std::nullopt);
  // The index of the channel that the echo canceller listens to: the computer's sound is taken out
  // of the microphone's channel, not the other way round.
  EXPECT_EQ(channels[0].echoReference, 1);
  EXPECT_TRUE(channels[0].normalizeLevel);
  EXPECT_EQ(channels[1].role, "them");
}

TEST_F(CaptureServiceTest, OpenWithTheDevices) {
  struct Case {
    std::string name;
    std::optional<AudioInput> input;
    Strings logs;
    json microphone;
    std::string description;
  };
  // The zero-volume note and the silenced flag go together. An input that reports no volume at all
  // is not taken for a silenced one, and with no input the microphone field is null while the
  // description names the system default.
  const Case cases[] = {
      {"silenced input",
       AudioInput{7, "desk-uid", "Desk Mic", 0.0f, true},
       {"microphone permission before the ask: authorized",
        "microphone permission after the ask: authorized",
        "microphone: Desk Mic (desk-uid), at zero volume"},
       json::parse(R"({"name":"Desk Mic","id":"desk-uid","silenced":true})"),
       "the microphone (Desk Mic) and the computer's sound"},
      {"input without volume",
       AudioInput{3, "usb", "USB", std::nullopt, false},
       {"microphone permission before the ask: authorized",
        "microphone permission after the ask: authorized", "microphone: USB (usb)"},
       json::parse(R"({"name":"USB","id":"usb","silenced":false})"),
       "the microphone (USB) and the computer's sound"},
      {"no input",
       std::nullopt,
       {"microphone permission before the ask: authorized",
        "microphone permission after the ask: authorized", "microphone: the system default"},
       nullptr,
       "the microphone (the system default) and the computer's sound"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const size_t from = file.count();
    // The list and the counter belong to the fixture, so what the previous case left must go
    // before the counts below can mean this case alone.
    micDevices.clear();
    probes = 0;
    input = test.input;
    make(Source::Kind::devices);
    handle(Wire::In::open, "{}");
    EXPECT_EQ(logs(from), test.logs);
    EXPECT_EQ(opened(from)["microphone"], test.microphone);
    EXPECT_EQ(opened(from)["description"], test.description);
    EXPECT_EQ(probes, 1);
    ASSERT_EQ(micDevices.size(), 1u);
    EXPECT_EQ(micDevices[0], test.input ? std::optional(test.input->id) : std::nullopt);
  }
}

TEST_F(CaptureServiceTest, RefusedMicrophoneLeavesNothingOpenAndALaterOpenMayTryAgain) {
  make(Source::Kind::devices);
  micStatus = "denied";
  permission = rt::OneShot<bool>();
  // Settled before the open begins, so the ask is answered at once and handle() can run to its
  // end.
  permission->settle(false);
  handle(Wire::In::open, "{}");
  const std::string refusal = CaptureError::microphoneDenied().description();
  EXPECT_EQ(logs(), (Strings{"microphone permission before the ask: denied",
                             "microphone permission after the ask: denied",
                             "capture: refused: " + refusal}));
  EXPECT_EQ(ended(), Strings{"refused: " + refusal});
  EXPECT_EQ(service->state(), State::idle);
  // Permission is asked for before any source is made, so a refusal has nothing to tidy up.
  EXPECT_TRUE(made.empty());
  EXPECT_FALSE(service->quitting());

  // Clearing the script makes the next ask succeed. micStatus still says "denied", and the open
  // arms all the same: the answer to the ask decides, while the status is only logged.
  permission.reset();
  handle(Wire::In::open, "{}");
  EXPECT_EQ(service->state(), State::armed);
  EXPECT_EQ(file.of(Kind::opened).size(), 1u);
}

// ---- Start, timers, pause and resume

TEST_F(CaptureServiceTest, StartAnnouncesTheRunAndTheTimersSendLevelsAndStatus) {
  make();
  handle(Wire::In::open, "{}");
  const size_t before = file.packets().size();
  handle(Wire::In::start, R"({"frame_ms": 60, "start_ms": 400})");
  // The echo line goes out before the started packet, the speech model and summary lines after it.
  // Comparing the whole list pins that order.
  EXPECT_EQ(file.kinds(before), (Strings{"log", "started", "log", "log"}));
  EXPECT_EQ(logs(), (Strings{
                        "echo: WebRTC's AEC3 takes the computer's sound out of the microphone",
                        "speech model (Silero): not found; the gate uses the energy rule",
                        "capture: started, made-up sound on both channels, mode audio, frame 60 "
                        "ms, from 400 ms",
                    }));
  auto started = file.of(Kind::started);
  ASSERT_EQ(started.size(), 1u);
  // Each read moves on through the payload, so the fields must be read in the order they were
  // written. Leaving one out would shift those after it.
  LittleEndian fields(started[0].payload);
  EXPECT_EQ(fields.u64(), PacketFile::kClock);
  EXPECT_EQ(fields.u32(), 60u);
  EXPECT_EQ(fields.u8(), 2);
  EXPECT_EQ(fields.u8(), 0);  // audio
  EXPECT_EQ(fields.u8(), 0);  // no speech detector
  for (auto& source : made) EXPECT_TRUE(source->startEntered.isSettled());

  advance(1s);
  EXPECT_EQ(file.of(Kind::levels).size(), 10u);
  // 1 s and 8.9 s make 9.9 s, one step short of the first status. The next 100 ms bring the clock
  // to exactly 10 s.
  advance(8900ms);
  EXPECT_TRUE(file.of(Kind::status).empty());  // never in the first 10 s
  advance(100ms);
  auto status = file.of(Kind::status);
  ASSERT_EQ(status.size(), 1u);
  LittleEndian stats(status[0].payload);
  // Reads past the first eight bytes to get to the three figures that env.measure gave.
  stats.u64();
  EXPECT_EQ(stats.u64(), 1000u);
  EXPECT_EQ(stats.u64(), 600u);
  EXPECT_EQ(stats.f64(), 2.5);
  // One levels packet every 100 ms over the 10 s gone by; the 300 ms of pause below then bring the
  // count to 103.
  EXPECT_EQ(file.of(Kind::levels).size(), 100u);

  handle(Wire::In::pause);
  EXPECT_TRUE(service->session()->isPaused());
  advance(300ms);
  EXPECT_EQ(file.of(Kind::levels).size(), 103u);  // levels go on while paused
  handle(Wire::In::resume);
  EXPECT_FALSE(service->session()->isPaused());
}

TEST_F(CaptureServiceTest, StopSendsStatusThenEndedAndNothingAfterIt) {
  make();
  openAndStart();
  // 960 samples are one 20 ms frame at 48 kHz, so this is 2 s of sound.
  made[0]->deliver(testing::steady(960 * 100, 0.2f));
  const size_t before = file.packets().size();
  handle(Wire::In::stop);
  Strings kinds = file.kinds(before);
  ASSERT_GE(kinds.size(), 2u);
  // Only the last two are compared, as the frames still on their way come out ahead of them in a
  // number the test does not fix.
  EXPECT_EQ(Strings(kinds.end() - 2, kinds.end()), (Strings{"status", "ended"}));
  EXPECT_EQ(ended(), Strings{"the shell said stop"});
  EXPECT_EQ(service->state(), State::idle);
  for (auto& source : made) EXPECT_EQ(source->stops.load(), 1);
  EXPECT_FALSE(file.of(Kind::frame).empty());

  const size_t atEnd = file.packets().size();
  // Long enough for many levels packets and a status if a timer had outlived the stop. The check
  // on armed() says the same of the clock: nobody is waiting on it any more.
  advance(20s, 1s);
  EXPECT_EQ(file.packets().size(), atEnd);
  EXPECT_EQ(clock->armed(), 0u);
}

TEST_F(CaptureServiceTest, StatusDueAsTheStopBeginsNeverFollowsTheEndedPacket) {
  make();
  openAndStart();
  advance(9900ms);
  clock->advance(100ms);  // the status falls due and is measured, not yet sent
  // The stop is launched before the loop gets a chance to send the status that has fallen due, so
  // both are pending when the loop is next served.
  rt::OneShot<void> stopped = launch(service->stop("the shell said stop"));
  serveUntilSettled(loop, stopped);
  loop.runUntilIdle();
  // One and not two: the stop sends a status of its own, and the one that fell due must neither
  // add to it nor come out after the "ended".
  EXPECT_EQ(file.of(Kind::status).size(), 1u);
  EXPECT_EQ(file.kinds().back(), "ended");
}

TEST_F(CaptureServiceTest, RefusedAndFailedCommandsAnswerWithTheirPackets) {
  make();
  struct Case {
    Wire::In command;
    std::string payload;
    Strings packets;  // kinds
    Strings ended;
  };
  // With nothing open, a pause, a resume and a "transcribed" are passed over in silence, while a
  // start, a switch and even a stop are answered with "ended". A missing frame_ms is reported
  // ahead of there being nothing open, and JSON that is not an object counts as having no
  // frame_ms.
  const Case idle[] = {
      {Wire::In::start, R"({"frame_ms": 20})", {"ended"}, {"failed: nothing is open"}},
      {Wire::In::start,
       R"({"mode": "text"})",
       {"ended"},
       {"failed: the start command had no frame_ms"}},
      {Wire::In::start, "[1,2]", {"ended"}, {"failed: the start command had no frame_ms"}},
      {Wire::In::switchMicrophone, "{}", {"ended"}, {"failed: The recording is not running."}},
      {Wire::In::pause, "", {}, {}},
      {Wire::In::resume, "", {}, {}},
      {Wire::In::transcribed, "", {}, {}},
      {Wire::In::ping, "12345678", {"pong"}, {}},
      {Wire::In::stop, "", {"ended"}, {"the shell said stop"}},
  };
  // No case leaves the idle state, so the cases do not depend on their order.
  for (const Case& test : idle) {
    SCOPED_TRACE(test.payload + " " + std::to_string(int(test.command)));
    const size_t before = file.count();
    handle(test.command, test.payload);
    EXPECT_EQ(file.kinds(before), test.packets);
    EXPECT_EQ(ended(before), test.ended);
    EXPECT_EQ(service->state(), State::idle);
  }

  openAndStart();
  const size_t before = file.packets().size();
  handle(Wire::In::start, R"({"frame_ms": 60})");
  handle(Wire::In::open, "{}");
  // 4294967296 is 2 to the power of 32, one more than the 32 bits of a sequence number can hold.
  // Only the "failed: " prefix is checked, so the test does not settle which of the two objections
  // to this start is given.
  handle(Wire::In::start, R"({"frame_ms": 20, "start_seqs": {"0": 4294967296}})");
  EXPECT_EQ(file.kinds(before).size(), 3u);
  Strings answers = ended();
  ASSERT_GE(answers.size(), 3u);
  EXPECT_EQ(answers[answers.size() - 3], kAlreadyRunning);
  EXPECT_EQ(answers[answers.size() - 2], kAlreadyRunning);
  EXPECT_EQ(answers.back().rfind("failed: ", 0), 0u);
  // The three refusals must leave the current run as it was, with its two sources.
  EXPECT_EQ(service->state(), State::running);
  EXPECT_EQ(made.size(), 2u);
}

TEST_F(CaptureServiceTest, FailedStartDropsTheSourcesAndSaysWhy) {
  struct Case {
    std::string name;
    std::exception_ptr failure;
    std::string mode;
    std::string log, ended;
  };
  const CaptureError denied = CaptureError::systemAudioDenied(-1);
  const Case cases[] = {
      {"source failed", std::make_exception_ptr(CaptureError::audio("The tap would not start.")),
       "audio", "capture: start failed: The tap would not start.",
       "failed: The tap would not start."},
      {"refused", std::make_exception_ptr(denied), "audio",
       "capture: start refused: " + denied.description(), "refused: " + denied.description()},
      {"text mode", nullptr, "text",
       "capture: start failed: Text mode needs an on-device transcriber, and this system has none.",
       "failed: Text mode needs an on-device transcriber, and this system has none."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const size_t from = file.count();
    // Makes made[1] below the computer's sound of this case and not of the first one.
    made.clear();
    make();
    handle(Wire::In::open, "{}");
    // Set on the source itself, because the open has made it already. The text mode case passes
    // null: its sources are willing, and the start fails because the scripted engine is not
    // available.
    made[1]->failWith = test.failure;
    handle(Wire::In::start, R"({"frame_ms": 20, "mode": ")" + test.mode + R"("})");
    EXPECT_EQ(logs(from).back(), test.log);
    EXPECT_EQ(ended(from), Strings{test.ended});
    // Looks at the whole file, not just at this case's part, since no case here gets as far as a
    // started packet.
    EXPECT_TRUE(file.of(Kind::started).empty());
    EXPECT_EQ(service->state(), State::idle);
    EXPECT_FALSE(service->quitting());
    // The failed start has let its sources go, so another start needs an open first. This one has
    // nothing to work with.
    handle(Wire::In::start, R"({"frame_ms": 20})");
    EXPECT_EQ(ended().back(), "failed: nothing is open");
  }
}

TEST_F(CaptureServiceTest, StartTimesOutAfterFifteenSeconds) {
  make();
  handle(Wire::In::open, "{}");
  made[0]->holdStart = true;
  rt::OneShot<void> started = launch(service->start(20, Mode::audio, 0, {}));
  serveUntilEntered(*made[0]);
  // A single jump is enough here: the start has been entered and is waiting, and the loop is
  // served only afterwards, when the time-out has fallen due.
  clock->advance(15s);
  serveUntilSettled(loop, started);
  EXPECT_EQ(ended().size(), 1u);
  EXPECT_EQ(ended()[0].rfind("failed: ", 0), 0u);
  EXPECT_EQ(service->state(), State::idle);
  // The service has given up on the start by now, but the source is still held inside it.
  // Released, it comes up late and has to be stopped again, or it would go on recording for
  // nobody.
  made[0]->releaseStart();
  made[0]->stopped.wait();  // started too late, stopped again
}

// ---- Stop and quit

TEST_F(CaptureServiceTest, QuitStopsTheRunOnceAndLetsItEnd) {
  make();
  openAndStart();
  // Launched and not run: quitDone() settles only when a quit has ended the run. The variable
  // hides the ended() helper, hence the `this->ended()` further down.
  rt::OneShot<void> ended = launch(service->quitDone());
  loop.runUntilIdle();
  EXPECT_FALSE(ended.isSettled());
  handle(Wire::In::quit);
  serveUntilSettled(loop, ended);
  EXPECT_EQ(this->ended(), Strings{"the shell said quit"});
  EXPECT_EQ(service->state(), State::idle);
  // The second quit adds no packet, so the single "ended" counted below is the answer to the stop.
  const size_t before = file.packets().size();
  handle(Wire::In::quit);
  handle(Wire::In::stop);  // a stop after quit still answers
  EXPECT_EQ(file.kinds(before), Strings{"ended"});
  run(service->quitDone());
}

TEST_F(CaptureServiceTest, QuitWithNothingOpenEndsTheRunWithoutAPacket) {
  make();
  handle(Wire::In::quit);
  EXPECT_TRUE(file.packets().empty());
  // Returns only if the quit has settled quitDone(); otherwise the test would hang here.
  run(service->quitDone());
}

TEST_F(CaptureServiceTest, TimedStopGivesTheWholeSeconds) {
  make(Source::Kind::synthetic, /*oneShot=*/true);
  openAndStart();
  // The loop has to run once before the clock moves, so that the timer is set at the present time.
  // Moving the clock first would put the due time too late.
  rt::OneShot<void> timed = launch(service->stopAfter(2.5));
  loop.runUntilIdle();
  advance(2400ms);
  EXPECT_TRUE(ended().empty());
  advance(100ms);
  serveUntilSettled(loop, timed);
  // The timer runs the full 2.5 s, but the text has whole seconds only, cut down and not rounded
  // up: 2, not 3.
  EXPECT_EQ(ended(), Strings{"2 s are up"});
  EXPECT_TRUE(service->quitting());  // the one-shot form quits after every stop
  run(service->quitDone());

  // Each of these returns at once without stopping anything, which is why run() can be used
  // although the clock stands still. 1e300 is finite but far beyond what a clock's count of
  // nanoseconds can hold.
  for (double unusable : {std::numeric_limits<double>::infinity(), -1.0, 0.0, 1e300}) {
    run(service->stopAfter(unusable));
  }
  EXPECT_EQ(ended().size(), 1u);
}

// ---- The one-shot form's races

TEST_F(CaptureServiceTest, ShellOpenWhileTheRunsOwnOpenWaitsIsRefused) {
  make(Source::Kind::devices, /*oneShot=*/true);
  permission = rt::OneShot<bool>();
  rt::OneShot<void> runOpen = launch(service->open({}));
  loop.runUntilIdle();
  handle(Wire::In::open, "{}");
  // Nothing is armed yet, but the answer is "already running" and not "nothing is open": an open
  // under way already holds the service.
  handle(Wire::In::start, R"({"frame_ms": 20})");
  EXPECT_EQ(ended(), (Strings{kAlreadyRunning, kAlreadyRunning}));
  // Only now does the first open go on. The single opened packet and the two sources show that the
  // refused commands left nothing behind.
  permission->settle(true);
  serveUntilSettled(loop, runOpen);
  EXPECT_EQ(file.of(Kind::opened).size(), 1u);
  EXPECT_EQ(made.size(), 2u);
  EXPECT_EQ(service->state(), State::armed);
}

TEST_F(CaptureServiceTest, ShellStartWhileTheRunsOwnStartWaitsIsRefusedAndOneSessionRuns) {
  make(Source::Kind::synthetic, /*oneShot=*/true);
  run(service->open({}));
  made[0]->holdStart = true;
  rt::OneShot<void> runStart = launch(service->start(20, Mode::audio, 0, {}));
  serveUntilEntered(*made[0]);
  handle(Wire::In::start, R"({"frame_ms": 60})");
  handle(Wire::In::open, "{}");
  // Both commands find the start still waiting in its source, and both are refused without
  // touching it.
  EXPECT_EQ(ended(), (Strings{kAlreadyRunning, kAlreadyRunning}));
  made[0]->releaseStart();
  serveUntilSettled(loop, runStart);
  EXPECT_EQ(file.of(Kind::started).size(), 1u);
  EXPECT_EQ(service->state(), State::running);
}

TEST_F(CaptureServiceTest, StopWhileTheRunsOwnStartWaitsStopsTheSessionItMakes) {
  make(Source::Kind::synthetic, /*oneShot=*/true);
  run(service->open({}));
  made[0]->holdStart = true;
  rt::OneShot<void> runStart = launch(service->start(20, Mode::audio, 0, {}));
  serveUntilEntered(*made[0]);
  // Launched, as neither can finish before the start does; handle() would wait for good with the
  // source still held.
  rt::OneShot<void> stopped = launch(service->handle(Wire::In::stop, {}));
  rt::OneShot<void> quit = launch(service->handle(Wire::In::quit, {}));
  loop.runUntilIdle();
  // A stop that meets a start under way sends nothing yet. It waits for the session, so that the
  // session is stopped properly and not left running behind an early "ended".
  EXPECT_TRUE(ended().empty());
  made[0]->releaseStart();
  serveUntilSettled(loop, runStart);
  serveUntilSettled(loop, stopped);
  serveUntilSettled(loop, quit);
  EXPECT_EQ(file.of(Kind::started).size(), 1u);
  EXPECT_EQ(file.of(Kind::status).size(), 1u);
  // The quit came second and joins the stop already under way: one "ended", with the reason of the
  // first command.
  EXPECT_EQ(ended(), Strings{"the shell said stop"});
  EXPECT_EQ(service->state(), State::idle);
  for (auto& source : made) EXPECT_EQ(source->stops.load(), 1);
  run(service->quitDone());
}

TEST_F(CaptureServiceTest, TimedStopAndShellStopTogetherSendOneStatusAndOneEnded) {
  make(Source::Kind::synthetic, /*oneShot=*/true);
  openAndStart();
  rt::OneShot<void> timed = launch(service->stopAfter(1));
  loop.runUntilIdle();
  // Moves the clock without serving the loop, so that the timed stop is due but has not run when
  // the shell's stop arrives.
  clock->advance(1s);
  rt::OneShot<void> shell = launch(service->handle(Wire::In::stop, {}));
  rt::OneShot<void> quit = launch(service->handle(Wire::In::quit, {}));
  serveUntilSettled(loop, timed);
  serveUntilSettled(loop, shell);
  serveUntilSettled(loop, quit);
  EXPECT_EQ(file.of(Kind::status).size(), 1u);
  // Only the count is checked, not the text: which of the two stops gets there first does not
  // matter here.
  EXPECT_EQ(ended().size(), 1u);
  EXPECT_EQ(file.kinds().back(), "ended");
  run(service->quitDone());
}

TEST_F(CaptureServiceTest, FailedOpenOfTheOneShotFormQuitsAndItsStartFindsNothingOpen) {
  make(Source::Kind::devices, /*oneShot=*/true);
  permission = rt::OneShot<bool>();
  permission->settle(false);
  run(service->open({}));
  EXPECT_TRUE(service->quitting());
  // The failed open has released the service, so the start that follows it in a one-shot run is
  // told that nothing is open, not that something is running.
  run(service->start(20, Mode::audio, 0, {}));
  run(service->quitDone());
  const std::string refusal = CaptureError::microphoneDenied().description();
  EXPECT_EQ(ended(), (Strings{"refused: " + refusal, "failed: nothing is open"}));
}

// ---- The shell's own transcriber

constexpr const char* kRelaySentence =
    "the app's own transcriber on both channels, the gate's frames sent up at 16 kHz; the voices "
    "marked there";
constexpr const char* kRelayOpen = R"({"transcribe": true, "transcriber": "shell"})";

// Sequence numbers of the audio packets of `channel` since packet `from`, in order.
std::vector<uint32_t> seqsOn(const PacketFile& file, uint8_t channel, size_t from = 0) {
  std::vector<uint32_t> seqs;
  for (auto& packet : file.of(Kind::frame, from)) {
    // A frame packet starts with the channel byte, and its 32-bit number comes straight after. The
    // number is therefore read only once the channel has been, and only when it is the one wanted.
    LittleEndian fields(packet.payload);
    if (fields.u8() == channel) seqs.push_back(fields.u32());
  }
  return seqs;
}

// Channels of the packets of `kind` since packet `from`, in order.
std::vector<int> channelsOf(const PacketFile& file, Kind kind, size_t from = 0) {
  std::vector<int> channels;
  // The channel is the first byte of the payload; at() throws on an empty one.
  for (auto& packet : file.of(kind, from)) channels.push_back(packet.payload.at(0));
  return channels;
}

// Shared, so that a transcriber compared after its session has gone keeps its address.
std::vector<std::shared_ptr<RelayTranscriber>> transcribersOf(const CaptureSession& session) {
  std::vector<std::shared_ptr<RelayTranscriber>> found;
  for (const CaptureChannel& channel : session.channels()) {
    // A channel with another kind of transcriber, or with none, leaves a null entry, so the place
    // in the result is still the channel's place in the session.
    found.push_back(std::dynamic_pointer_cast<RelayTranscriber>(channel.transcriber));
  }
  return found;
}

TEST_F(CaptureServiceTest, RelayOpenPreparesTheShellsTranscriberAndTextRelaysTheGatesFrames) {
  make();
  // Voices settings are ignored when the shell transcribes.
  handle(Wire::In::open, R"({"transcribe": true, "transcriber": "shell",
      "voices": {"channel": 0, "model_path": "/nowhere/model.onnx"}})");
  // The whole object is compared, so no trace of the voices settings, such as a note about the
  // missing model, may show up in it.
  json expected = {{"microphone", nullptr},
                   {"description", "made-up sound on both channels"},
                   {"transcribes", true},
                   {"labels_by_voice", json::array()},
                   {"transcriber", kRelaySentence}};
  EXPECT_EQ(opened(), expected);

  const size_t before = file.count();
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  ASSERT_EQ(service->state(), State::running);
  EXPECT_EQ(logs(before).back(),
            "capture: the gate's word goes up with each frame; the app's transcriber sends the "
            "words as they are spoken");
  auto relays = transcribersOf(*service->session());
  ASSERT_EQ(relays.size(), 2u);
  EXPECT_NE(relays[0], nullptr);
  EXPECT_NE(relays[1], nullptr);
  EXPECT_NE(relays[0], relays[1]);

  // Sound on the second source alone, so that a frame relayed under the wrong channel shows. 30
  // frames are 600 ms.
  made[1]->deliver(testing::steady(960 * 30, 0.2f));
  // Launched, because this stop waits for the shell's "transcribed", which the test sends further
  // down.
  rt::OneShot<void> stopped = launch(service->stop("the shell said stop"));
  loop.serveUntil([this] { return !file.of(Kind::askTranscribed).empty(); });
  // The session has stopped before the shell is asked: its transcribers have finished.
  EXPECT_EQ(channelsOf(file, Kind::relayFinish), (std::vector<int>{0, 1}));
  std::vector<int> relayed = channelsOf(file, Kind::relayFrame);
  // One fewer than the 30 delivered is allowed.
  EXPECT_GE(relayed.size(), 29u);
  EXPECT_TRUE(std::all_of(relayed.begin(), relayed.end(), [](int c) { return c == 1; }));
  EXPECT_TRUE(file.of(Kind::frame).empty());
  EXPECT_TRUE(file.of(Kind::utteranceEnd).empty());
  handle(Wire::In::transcribed);
  serveUntilSettled(loop, stopped);
}

// The stop waits for the shell's "transcribed" at most 4 s; each wait has its own number, so
// an earlier wait's time-out never ends a later wait.
TEST_F(CaptureServiceTest, RelayStopWaitsForTheShellAtMostFourSecondsEachWaitByItsNumber) {
  make();
  // Starts a relay run and takes its stop to the point where the shell has been asked. It gives
  // back the unfinished stop and the packet index from which its packets count. The caller must
  // answer or let 4 s go by before the next run.
  auto runAndStop = [this] {
    handle(Wire::In::open, kRelayOpen);
    handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text-keep"})");
    // Taken after the start, so that the start's own log lines do not get in among those of the
    // stop.
    const size_t from = file.count();
    rt::OneShot<void> stopped = launch(service->stop("the shell said stop"));
    loop.serveUntil([this, from] { return !file.of(Kind::askTranscribed, from).empty(); });
    return std::pair{stopped, from};
  };

  auto [first, firstFrom] = runAndStop();
  advance(1s);
  EXPECT_FALSE(first.isSettled());
  // The content of the answer makes no difference; its arrival alone ends the wait.
  handle(Wire::In::transcribed, "whatever it says");
  serveUntilSettled(loop, first);
  Strings said = logs(firstFrom);
  ASSERT_FALSE(said.empty());
  EXPECT_TRUE(said[0].starts_with("transcriber: the app's last lines in, ")) << said[0];
  EXPECT_EQ(file.kinds(firstFrom).back(), "ended");

  // The first wait's timer falls due 3 s into the second wait and must leave it pending.
  auto [second, secondFrom] = runAndStop();
  // The first wait began 1 s before the second, so its 4 s are up now, when the second has 1 s
  // left. The next advance completes the second's own 4 s.
  advance(3s);
  EXPECT_FALSE(second.isSettled());
  EXPECT_TRUE(ended(secondFrom).empty());
  advance(1s);
  serveUntilSettled(loop, second);
  EXPECT_EQ(logs(secondFrom),
            Strings{"transcriber: the app's transcriber did not say it was done in 4 s; ending"});
  // The transcribers finish before the shell is asked, and the time-out is logged before the
  // closing status and "ended".
  EXPECT_EQ(file.kinds(secondFrom),
            (Strings{"relayFinish", "relayFinish", "askTranscribed", "log", "status", "ended"}));
  const size_t late = file.count();
  handle(Wire::In::transcribed);
  EXPECT_EQ(file.count(), late);

  // No wait when the run quits, nor in the audio mode.
  handle(Wire::In::open, kRelayOpen);
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "audio"})");
  // Uses handle(), which can return only because a stop in the audio mode does not ask the shell.
  // The quit below comes back without an answer in the same way.
  handle(Wire::In::stop);
  handle(Wire::In::open, kRelayOpen);
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  handle(Wire::In::quit);
  // The two asks are those of the two runs above; neither the audio stop nor the quit has added
  // one.
  EXPECT_EQ(file.of(Kind::askTranscribed).size(), 2u);
  EXPECT_EQ(ended().back(), "the shell said quit");
}

// ---- The microphone moving by itself

// Its device went (or came back): the shell learns which device records now, once per move
// and only from the running session's microphone.
TEST_F(CaptureServiceTest, AMicrophoneThatMovesByItselfIsNamedInAnOpenedPacket) {
  input = AudioInput{7, "headset", "Headset", 0.5f, false};
  make(Source::Kind::devices);
  openAndStart();
  std::shared_ptr<ScriptedSource> mic = made[0];
  const size_t before = file.count();

  // The script changes before the move is announced, because the service looks the device up again
  // when it hears of the move.
  input = AudioInput{3, "testmic", "Test Mic", 0.0f, true};
  mic->moveTo("testmic");
  loop.runUntilIdle();
  mic->moveTo("testmic");  // nothing new to say
  // `input` still names the test microphone, so the device announced here is not the one found.
  // Such a move sends nothing.
  mic->moveTo("headset");  // gone again by the time it is looked up
  made[1]->moveTo("speakers");
  loop.runUntilIdle();
  input = AudioInput{7, "headset", "Headset", 0.5f, false};
  mic->moveTo("headset");
  loop.runUntilIdle();
  // Five moves, two packets: the repeated one, the one that does not match the lookup and the one
  // of the computer's sound add none.
  EXPECT_EQ(file.kinds(before), (Strings{"opened", "opened"}));
  // The `moved` field tells this packet from that of a switch the shell asked for, which carries
  // `switched` alone.
  EXPECT_EQ(opened(before), json::parse(R"({"microphone":
      {"name": "Test Mic", "id": "testmic", "silenced": true},
      "description": "the microphone (Test Mic) and the computer's sound",
      "switched": true, "moved": true})"));
  EXPECT_EQ(opened(before + 1)["microphone"]["id"], "headset");
  EXPECT_EQ(opened(before + 1)["description"], "the microphone (Headset) and the computer's sound");

  // The switch answers for itself; the old microphone is no longer heard, nor any after a stop.
  handle(Wire::In::switchMicrophone, "{}");
  const size_t switched = file.count();
  input = AudioInput{3, "testmic", "Test Mic", 0.0f, true};
  // `mic` still points to the first microphone, which the switch has replaced, so its move is no
  // longer anyone's business. made[2], tried after the stop, is the one that took its place.
  mic->moveTo("testmic");
  loop.runUntilIdle();
  EXPECT_TRUE(file.of(Kind::opened, switched).empty());
  handle(Wire::In::stop);
  made[2]->moveTo("testmic");
  loop.runUntilIdle();
  EXPECT_TRUE(file.of(Kind::opened, switched).empty());
}

// ---- Microphone switch

TEST_F(CaptureServiceTest, SwitchCarriesTheNumbersOnFromTheLargerOfTheShellsAndTheSentOnes) {
  struct Case {
    std::string name, shellSeqs;
    std::optional<uint32_t> shell0;  // the shell's number for channel 0, when it wins
  };
  const Case cases[] = {
      {"the sent numbers", "{}", std::nullopt},
      {"the shell's, on channel 0 only", R"({"0": 1000})", 1000},
      {"the sent numbers, the shell's being smaller", R"({"0": 1, "1": 0})", std::nullopt},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    made.clear();
    make();
    const size_t from = file.count();
    // Different numbers for the two channels, so that mixing them up would show in the first
    // frames.
    openAndStart(R"({"frame_ms": 20, "start_seqs": {"0": 5, "1": 2}})");
    for (int source : {0, 1}) made[source]->deliver(testing::steady(960 * 40, 0.2f));
    const size_t before = file.count();
    handle(Wire::In::switchMicrophone,
           R"({"start_ms": 400, "start_seqs": )" + test.shellSeqs + "}");
    std::vector<uint32_t> old0 = seqsOn(file, 0, from), old1 = seqsOn(file, 1, from);
    ASSERT_FALSE(old0.empty());
    ASSERT_FALSE(old1.empty());
    EXPECT_EQ(old0.front(), 5u);
    EXPECT_EQ(old1.front(), 2u);
    // Channel 0 goes on from its last number plus one unless the shell's is larger: 1000 is beyond
    // what 40 frames from 5 can reach and wins, while 1 loses. Taking the larger one means that no
    // number is used twice, even when the shell has not yet seen the latest frames.
    const uint32_t next0 = test.shell0.value_or(old0.back() + 1), next1 = old1.back() + 1;
    EXPECT_EQ(logs(before).back(),
              "capture: microphone switched, made-up sound on both channels, "
              "frames from [0: " +
                  std::to_string(next0) + ", 1: " + std::to_string(next1) + "], at 400 ms");
    EXPECT_EQ(opened(before), json::parse(R"({"microphone": null,
        "description": "made-up sound on both channels", "switched": true})"));
    Strings kinds = file.kinds(before);
    // To the shell a switch is not a new run: an opened packet tells of it, and no second started,
    // status or "ended" may appear.
    for (const char* never : {"started", "status", "ended"}) {
      EXPECT_EQ(std::count(kinds.begin(), kinds.end(), never), 0) << never;
    }
    ASSERT_EQ(made.size(), 4u);  // the sources are made anew
    EXPECT_EQ(made[0]->stops.load(), 1);
    EXPECT_EQ(made[1]->stops.load(), 1);
    EXPECT_EQ(service->state(), State::running);

    const size_t switched = file.count();
    for (int source : {2, 3}) made[source]->deliver(testing::steady(960 * 40, 0.2f));
    // The stop also brings out frames still being delivered on other threads, so the numbers are
    // read only after it.
    handle(Wire::In::stop);
    std::vector<uint32_t> new0 = seqsOn(file, 0, switched), new1 = seqsOn(file, 1, switched);
    ASSERT_FALSE(new0.empty());
    ASSERT_FALSE(new1.empty());
    EXPECT_EQ(new0.front(), next0);
    EXPECT_EQ(new1.front(), next1);
  }
}

// Frames still on their way to the old sink when the switch begins are counted before the new
// numbers are read, so none is numbered twice.
TEST_F(CaptureServiceTest, SwitchReadsTheSentNumbersOnlyOnceTheOldFramesAreOut) {
  auto& delivery = fixtures::keptForever<rt::SerialQueue>("held-frames");  // outlives every session
  rt::OneShot<void> release;
  // Blocks the queue with its first job, so that every frame handed over later stays behind it
  // until the release.
  delivery.post([release] { release.wait(); });
  deliverOn = &delivery;
  make();
  openAndStart();
  for (int source : {0, 1}) made[source]->deliver(testing::steady(960 * 40, 0.2f));
  // Launched, because the switch cannot end until the test lets the held frames go.
  rt::OneShot<void> switched = launch(service->handle(Wire::In::switchMicrophone, bytes("{}")));
  loop.runUntilIdle();
  EXPECT_TRUE(file.of(Kind::frame).empty());  // all held back
  EXPECT_FALSE(switched.isSettled());
  release.settle();
  serveUntilSettled(loop, switched);
  ASSERT_EQ(service->state(), State::running);
  for (int source : {2, 3}) made[source]->deliver(testing::steady(960 * 40, 0.2f));
  handle(Wire::In::stop);
  for (uint8_t channel : {0, 1}) {
    std::vector<uint32_t> seqs = seqsOn(file, channel);
    ASSERT_GT(seqs.size(), 2u);
    // Numbers equal to their index mean no gap and no repeat across the switch. Had the next
    // number been read while the frames were held, the new session would have begun at 0 again.
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i) << "channel " << int(channel);
  }
}

// A microphone that sends nothing between two switches still hands its numbering on.
TEST_F(CaptureServiceTest, NumbersGoOnOverTwoSwitchesWhenTheSecondMicrophoneSendsNothing) {
  make();
  openAndStart();
  for (int source : {0, 1}) made[source]->deliver(testing::steady(960 * 40, 0.2f));
  handle(Wire::In::switchMicrophone, "{}");
  made[3]->deliver(testing::steady(960 * 40, 0.2f));  // the computer's sound alone
  // The session that ends here has sent nothing on channel 0, so there is no last frame to count
  // on from. The number it was started with has to be passed on, or the third session would repeat
  // the first one's numbers.
  handle(Wire::In::switchMicrophone, "{}");
  for (int source : {4, 5}) made[source]->deliver(testing::steady(960 * 40, 0.2f));
  handle(Wire::In::stop);
  ASSERT_EQ(made.size(), 6u);
  for (uint8_t channel : {0, 1}) {
    std::vector<uint32_t> seqs = seqsOn(file, channel);
    ASSERT_GT(seqs.size(), 2u);
    for (size_t i = 0; i < seqs.size(); ++i) EXPECT_EQ(seqs[i], i) << "channel " << int(channel);
  }
}

TEST_F(CaptureServiceTest, SwitchOfAPausedRunStartsPausedWithTheOldGains) {
  // Set before make(), which copies it. Level 0.3 is well above this threshold, so the gate hears
  // speech and the level control on channel 0 gets to work.
  detectAbove = 0.01f;
  deliverOn = &loop;  // frames reach the sink only while the test serves the loop
  make();
  openAndStart();
  made[0]->deliver(testing::steady(960 * 100, 0.3f));
  handle(Wire::In::pause);
  std::map<int64_t, float> gains = service->session()->gains();  // after the queued frames
  ASSERT_EQ(gains.size(), 1u);                                   // channel 0 normalises
  // The 2 s of sound must have moved the gain from its starting value, or finding the same gain
  // after the switch would prove nothing.
  EXPECT_NE(gains.at(0), CaptureSession::kStartGainDB);
  // Brings out the frames that wait on the loop, so that `spoken` is the full count before the
  // switch.
  loop.runUntilIdle();
  const size_t spoken = seqsOn(file, 0).size();
  ASSERT_GT(spoken, 0u);

  // The new sources speak while they start, and after: nothing of it may go out.
  duringStartNew = testing::steady(960 * 50, 0.3f);
  const size_t before = file.count();
  handle(Wire::In::switchMicrophone, "{}");
  ASSERT_EQ(service->state(), State::running);
  std::shared_ptr<CaptureSession> session = service->session();
  EXPECT_TRUE(session->isPaused());
  made[2]->deliver(testing::steady(960 * 50, 0.3f));
  // The frames just delivered fall in the pause and must not move the gain either; it is still
  // what the old session left.
  EXPECT_EQ(session->gains(), gains);
  advance(1s);
  EXPECT_GE(file.of(Kind::levels, before).size(), 10u);  // the timers run again
  EXPECT_EQ(seqsOn(file, 0).size(), spoken) << "audio went out while the run was paused";

  // Resumes the session that the switch made, which shows that the pause was carried over and can
  // be lifted in the usual way.
  handle(Wire::In::resume);
  EXPECT_FALSE(session->isPaused());
  made[2]->deliver(testing::steady(960 * 50, 0.3f));
  handle(Wire::In::stop);
  EXPECT_GT(seqsOn(file, 0).size(), spoken);
}

TEST_F(CaptureServiceTest, FailedSwitchLeavesNothingOpenAndAnswersFailedNeverRefused) {
  const std::string refusal = CaptureError::microphoneDenied().description();
  // Lets the expected text come from wireProblem() itself, so that the test need not repeat its
  // wording. The number is 2 to the power of 32, too large for a packet, as in the payload of the
  // last case.
  SwitchMicrophoneArguments tooLarge;
  tooLarge.startSeqs[1] = 4294967296;
  struct Case {
    std::string name;
    Source::Kind kind;
    // Run between the start and the switch: the first session has to come up soundly, and only the
    // switch may meet the trouble.
    std::function<void()> breakIt;
    Strings logs;  // the last ones
    std::string ended;
    std::string payload = "{}";
  };
  const Case cases[] = {
      {"the microphone refused",
       Source::Kind::devices,
       [this] {
         permission = rt::OneShot<bool>();
         permission->settle(false);
         micStatus = "denied";
       },
       {"microphone permission before the ask: denied",
        "microphone permission after the ask: denied", "capture: switch failed: " + refusal},
       "failed: " + refusal},
      {"a source that does not start",
       Source::Kind::synthetic,
       [this] {
         failNew = std::make_exception_ptr(CaptureError::audio("The tap would not start."));
       },
       {"capture: switch failed: The tap would not start."},
       "failed: The tap would not start."},
      {"numbers the packets cannot carry",
       Source::Kind::synthetic,
       [] {},
       {"capture: switch failed: " + *wireProblem(tooLarge)},
       "failed: " + *wireProblem(tooLarge),
       R"({"start_seqs": {"1": 4294967296}})"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    made.clear();
    failNew = nullptr;
    permission.reset();
    micStatus = "authorized";
    make(test.kind, /*oneShot=*/true);  // no failed switch quits, even here
    openAndStart();
    const size_t before = file.count();
    test.breakIt();
    handle(Wire::In::switchMicrophone, test.payload);
    Strings said = logs(before);
    ASSERT_GE(said.size(), test.logs.size());
    // Only the last lines are compared, as the switch may log others before it fails.
    EXPECT_EQ(Strings(said.end() - test.logs.size(), said.end()), test.logs);
    EXPECT_EQ(ended(before), Strings{test.ended});
    EXPECT_TRUE(file.of(Kind::opened, before).empty());
    EXPECT_EQ(service->state(), State::idle);
    EXPECT_FALSE(service->quitting());
    // A new source may have failed before it ever started, so it is stopped once or not at all.
    // The old microphone, checked next, was running and is stopped exactly once.
    for (auto& source : made) EXPECT_LE(source->stops.load(), 1);
    EXPECT_EQ(made[0]->stops.load(), 1);

    // Takes the trouble away again, so that the answers below come from there being nothing open
    // and not from the same fault a second time.
    failNew = nullptr;
    permission.reset();
    handle(Wire::In::switchMicrophone, "{}");
    handle(Wire::In::start, R"({"frame_ms": 20})");
    Strings answers = ended();
    ASSERT_GE(answers.size(), 2u);
    EXPECT_EQ(Strings(answers.end() - 2, answers.end()),
              (Strings{"failed: The recording is not running.", "failed: nothing is open"}));
    openAndStart();  // a new open and start run again
    handle(Wire::In::stop);
    // Settles because the stop just above ends the one-shot service; the failed switch did not.
    run(service->quitDone());
  }
}

TEST_F(CaptureServiceTest, SwitchOfARelayRunMakesANewPairAndNumbersNothing) {
  make();
  handle(Wire::In::open, kRelayOpen);
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  auto old = transcribersOf(*service->session());
  made[0]->deliver(testing::steady(960 * 30, 0.2f));
  const size_t before = file.count();
  handle(Wire::In::switchMicrophone, R"({"start_ms": 2000})");
  // The empty list in the log stands for no numbers at all: in the text mode no frame packets go
  // out, so there is nothing to carry on from.
  EXPECT_EQ(logs(before).back(),
            "capture: microphone switched, made-up sound on both channels, "
            "frames from [:], at 2000 ms");
  // The old pair finished before the new session started.
  EXPECT_EQ(channelsOf(file, Kind::relayFinish, before), (std::vector<int>{0, 1}));
  auto renewed = transcribersOf(*service->session());
  ASSERT_EQ(renewed.size(), 2u);
  EXPECT_NE(renewed[0], nullptr);
  EXPECT_NE(renewed[1], nullptr);
  EXPECT_NE(renewed[0], old[0]);
  EXPECT_NE(renewed[1], old[1]);

  const size_t switched = file.count();
  // The new computer's sound; the microphone stays silent, so the relayed frames must all name
  // channel 1.
  made[3]->deliver(testing::steady(960 * 30, 0.2f));
  rt::OneShot<void> stopped = launch(service->stop("the shell said stop"));
  loop.serveUntil([&] { return !file.of(Kind::askTranscribed, switched).empty(); });
  handle(Wire::In::transcribed);
  serveUntilSettled(loop, stopped);
  std::vector<int> relayed = channelsOf(file, Kind::relayFrame, switched);
  EXPECT_FALSE(relayed.empty());
  EXPECT_TRUE(std::all_of(relayed.begin(), relayed.end(), [](int c) { return c == 1; }));
  EXPECT_TRUE(file.of(Kind::frame).empty());
}

// ---- On-device transcribers

constexpr const char* kDeviceSentence = "pocketsphinx on both channels; ";

std::vector<std::shared_ptr<DeviceTranscriber>> deviceTranscribersOf(
    const CaptureSession& session) {
  std::vector<std::shared_ptr<DeviceTranscriber>> found;
  for (const CaptureChannel& channel : session.channels()) {
    // Null for a channel whose transcriber is of another kind or missing, so the places still
    // match the channels.
    found.push_back(std::dynamic_pointer_cast<DeviceTranscriber>(channel.transcriber));
  }
  return found;
}

TEST_F(CaptureServiceTest, OnDeviceChoiceAtOpen) {
  struct Case {
    std::string name, open;
    std::function<void(testing::ScriptedSpeechEngine&)> script;
    std::string readiness;  // the readiness logged
    bool transcribes;
    std::string sentence;
  };
  // The background download must be over before its engine goes with the fixture.
  auto download = std::make_shared<testing::ScriptedInstallation>();
  const Case cases[] = {
      {"no voices settings", R"({"transcribe": true})", nullptr, "ready", true,
       std::string(kDeviceSentence) +
           "the microphone's lines not marked by voice (no voice print or model here)"},
      {"voices for the computer's sound",
       R"({"transcribe": true, "voices": {"channel": 1, "model": "/m.onnx",
           "print": {"vector": [0.6, 0.8]}}})",
       nullptr, "ready", true,
       std::string(kDeviceSentence) + "the microphone's lines not marked by voice (only the "
                                      "microphone's lines are marked by voice)"},
      {"voices for the microphone",
       R"({"transcribe": true, "voices": {"channel": 0, "model": "/m.onnx",
           "print": {"vector": [0.6, 0.8]}}})",
       nullptr, "ready", true,
       std::string(kDeviceSentence) +
           "the microphone's lines not marked by voice (the voice model is not on this computer)"},
      {"model still downloading", R"({"transcribe": true})",
       [download](testing::ScriptedSpeechEngine& engine) {
         engine.setStatuses({speech::AssetStatus::supported});
         engine.setInstalledLocales({});
         engine.setInstallation(download);
       },
       "downloading", false,
       "this computer cannot transcribe yet: the speech model is not installed (Debian "
       "package pocketsphinx-en-us)"},
      {"analyzer refuses its format", R"({"transcribe": true})",
       [](testing::ScriptedSpeechEngine& engine) {
         engine.setAnalyzerBehaviour({.prepareFails = "no such format"});
       },
       "ready", false,
       "this computer cannot transcribe: the transcriber did not start: no such format"},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    const size_t from = file.count();
    // A fresh engine for each case, as the scripts change its state. It has to be in place before
    // make() takes its address.
    engine = newEngine(true);
    if (test.script) test.script(*engine);
    make();
    handle(Wire::In::open, test.open);
    EXPECT_EQ(logs(from), Strings{"transcriber: readiness " + test.readiness});
    json object = opened(from);
    EXPECT_EQ(object["transcribes"], test.transcribes);
    EXPECT_EQ(object["labels_by_voice"], json::array());
    EXPECT_EQ(object["transcriber"], test.sentence);
    // Lets the download end before the test goes on, since it works in the background with an
    // engine that the fixture owns.
    if (test.readiness == "downloading") download->ended.wait();
    if (!test.transcribes) continue;
    // Fast results on both; words so far only where the lines are not marked by voice.
    std::vector<speech::ModuleOptions> options = engine->moduleOptions();
    // Only the last two modules are looked at, the microphone's and then the other one's; the
    // engine may have been asked for more before them.
    ASSERT_GE(options.size(), 2u);
    const speech::ModuleOptions microphone = options[options.size() - 2];
    const speech::ModuleOptions other = options.back();
    EXPECT_TRUE(microphone.fastResults && other.fastResults);
    EXPECT_FALSE(microphone.volatileResults);
    EXPECT_TRUE(other.volatileResults);
    handle(Wire::In::stop);
  }
}

TEST_F(CaptureServiceTest, OnDeviceTranscribersMadeAtStartAndSwitchAreSummedAtStop) {
  engine->setAvailable(true);
  make();
  // This open does not ask to transcribe, so no transcribers are prepared here. The start in text
  // mode has to make them, and it logs the readiness then.
  handle(Wire::In::open, "{}");
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  ASSERT_EQ(service->state(), State::running);
  // Readiness is told before the start.
  Strings kinds = file.kinds();
  Strings said = logs();
  ASSERT_FALSE(said.empty());
  EXPECT_EQ(said[0], "transcriber: readiness ready");
  // Both searches find the first packet of their kind, and the first log line is the readiness, so
  // this puts the readiness before the started packet.
  EXPECT_LT(std::find(kinds.begin(), kinds.end(), "log"),
            std::find(kinds.begin(), kinds.end(), "started"));
  EXPECT_EQ(said.back(), "capture: the computer's sound sends its words as they are spoken");
  auto first = deviceTranscribersOf(*service->session());
  ASSERT_EQ(first.size(), 2u);
  ASSERT_TRUE(first[0] && first[1]);
  EXPECT_FALSE(first[0]->givesWordsSoFar());
  EXPECT_TRUE(first[1]->givesWordsSoFar());

  const size_t before = file.count();
  handle(Wire::In::switchMicrophone, R"({"start_ms": 2000})");
  EXPECT_EQ(logs(before).front(), "transcriber: readiness ready");
  auto second = deviceTranscribersOf(*service->session());
  ASSERT_EQ(second.size(), 2u);
  // `first` still holds the old pair, so a new transcriber cannot turn up at the same address by
  // chance.
  EXPECT_NE(second[0], first[0]);

  const size_t stopping = file.count();
  handle(Wire::In::stop);
  Strings after = file.kinds(stopping);
  ASSERT_GE(after.size(), 3u);
  // The summary comes between the closing status and the "ended", which stays the last packet of
  // the run.
  EXPECT_EQ(Strings(after.end() - 3, after.end()), (Strings{"status", "log", "ended"}));
  EXPECT_EQ(logs(stopping).back(),
            "transcriber: 0 finals had no word in them, 0 went out with the words so far; 0 "
            "results held an utterance end between their words; 0 were cut");
}

// The computer's sound is transcribed by a recogniser that hands its last line over only once
// the test lets it, long after the stop gave up waiting for it.
TEST_F(CaptureServiceTest, LinesLaterThanTheStopGoOutBeforeTheNextStartOrAreCountedAsDropped) {
  const std::string dropped =
      "transcriber: the stopped run's transcribers were not done in 10 s; utterances whose "
      "lines are dropped: 1";
  // Three ways on from a stop that gave up: a start that gets the late line in time, a start that
  // waits in vain and a quit that waits in vain.
  enum class Next { startInTime, startTooLate, quit };
  for (Next next : {Next::startInTime, Next::startTooLate, Next::quit}) {
    SCOPED_TRACE(static_cast<int>(next));
    const size_t begun = file.count();
    made.clear();
    engine = newEngine(true);
    std::shared_ptr<testing::ScriptedAnalyzer> slow = startWithASlowRecogniser();
    ASSERT_TRUE(slow);
    // Weak, so that the test does not keep the transcriber alive itself. Its expiry later shows
    // that the transcriber is done and has been let go.
    std::weak_ptr<DeviceTranscriber> held = deviceTranscribersOf(*service->session())[1];
    rt::OneShot<void> stopped = launch(service->stop("the shell said stop"));
    loop.runUntilIdle();
    // Lets the stop's own wait for the transcribers run out. It ends with its usual text and
    // without the line.
    advance(CaptureSession::kFinishWithin);
    serveUntilSettled(loop, stopped);
    ASSERT_EQ(ended(begun), Strings{"the shell said stop"});
    EXPECT_TRUE(file.of(Kind::line, begun).empty());

    const size_t after = file.count();
    rt::OneShot<void> following;
    if (next == Next::quit) {
      following = launch(service->handle(Wire::In::quit, {}));
    } else {
      // The open does not wait for the old lines and can go through handle(). The start does wait,
      // so it is launched.
      handle(Wire::In::open, R"({"transcribe": true})");
      following =
          launch(service->handle(Wire::In::start, bytes(R"({"frame_ms": 20, "mode": "text"})")));
    }
    loop.runUntilIdle();
    EXPECT_FALSE(following.isSettled());  // waits for the stopped run's lines
    if (next == Next::startInTime) {
      slow->releaseEnd();
      serveUntilSettled(loop, following);
      Strings kinds = file.kinds(after);
      // The late line belongs to the stopped run, so it has to be out before the packet that
      // announces the next one.
      auto line = std::find(kinds.begin(), kinds.end(), "line");
      EXPECT_LT(line, std::find(kinds.begin(), kinds.end(), "started"));
      Strings said = logs(after);
      EXPECT_EQ(std::find(said.begin(), said.end(), dropped), said.end());
    } else {
      // The second wait runs out too: the following command goes ahead, and the utterance is
      // counted as dropped.
      advance(CaptureService::kLateLinesWithin);
      serveUntilSettled(loop, following);
      Strings said = logs(after);
      EXPECT_NE(std::find(said.begin(), said.end(), dropped), said.end())
          << ::testing::PrintToString(said);
      // The line is produced after all, but the count has been given out and another run may have
      // begun, so it must not reach the shell.
      slow->releaseEnd();
      loop.serveUntil([&held] { return held.expired(); });  // its line was made and let go
      EXPECT_TRUE(file.of(Kind::line, begun).empty());
    }
    if (next == Next::quit) {
      run(service->quitDone());
    } else {
      handle(Wire::In::stop);
    }
  }
}

// A text run whose computer's sound has been heard by a recogniser that gives its last line
// only once the test lets it; nullptr when the run did not start so.
std::shared_ptr<testing::ScriptedAnalyzer> CaptureServiceTest::startWithASlowRecogniser() {
  make();
  handle(Wire::In::open, R"({"transcribe": true})");
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  // The engine must have been made available before this helper is called, or the start fails and
  // there are no analyzers. With two of them, the second belongs to the computer's sound, which
  // the next check confirms by its words so far.
  if (engine->analyzers().size() != 2) return nullptr;
  std::shared_ptr<testing::ScriptedAnalyzer> slow = engine->analyzers()[1];
  if (!slow->module()->options().volatileResults) return nullptr;  // not the computer's sound
  // Held before any sound is delivered, so that the last line cannot slip out early.
  slow->holdEnd();
  slow->playAtEnd(testing::speechResult(true, {{"late", 0.1, 0.4}, {"words", 0.4, 0.6}}));
  // 30 frames of 20 ms are 0.6 s, which is just where the last scripted word ends.
  made[1]->deliver(testing::steady(960 * 30, 0.2f));
  return slow;
}

// The talk is lost from the old sources' stop to the new ones' start: a switch does not wait
// there for the old transcribers, whose last line still goes out, after the switch.
TEST_F(CaptureServiceTest, SwitchLeavesTheOldTranscribersToFinishWhileTheNewSessionRuns) {
  engine->setAvailable(true);
  std::shared_ptr<testing::ScriptedAnalyzer> slow = startWithASlowRecogniser();
  ASSERT_TRUE(slow);
  const size_t before = file.count();
  handle(Wire::In::switchMicrophone, "{}");  // the clock never moves: nothing waits for it
  ASSERT_EQ(service->state(), State::running);
  EXPECT_TRUE(file.of(Kind::line, before).empty());
  slow->releaseEnd();
  loop.serveUntil([&] { return !file.of(Kind::line, before).empty(); });
  Strings kinds = file.kinds(before);
  // The opened packet announces the new session, so finding it ahead of the line shows that the
  // switch was over before the old transcriber was.
  EXPECT_LT(std::find(kinds.begin(), kinds.end(), "opened"),
            std::find(kinds.begin(), kinds.end(), "line"));
  handle(Wire::In::stop);
  EXPECT_EQ(ended(before), Strings{"the shell said stop"});
}

// With the build's own recogniser every switch loads a new pair of decoders: what the old pair
// held, its decode threads and their memory, goes with it. Three switches show it here; the
// ten of a long meeting are bench/switch_run.sh's.
TEST_F(CaptureServiceTest, TextSwitchesWithTheRecogniserKeepTwoDecodeThreadsAndTheirMemory) {
  if (!speech::DecoderSettings{}.modelReadable()) GTEST_SKIP() << "no pocketsphinx model";
  // Counted first, because earlier tests in the same process may have left such threads; the
  // limits below are set against this number.
  const int before = fixtures::threadsNamed("speech.decode");
  recogniser = true;
  make();
  handle(Wire::In::open, R"({"transcribe": true})");
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  auto speakAndSwitch = [this] {
    // The last two sources are the running session's pair; the older ones have been stopped by
    // earlier switches.
    for (size_t source = made.size() - 2; source < made.size(); ++source) {
      made[source]->deliver(testing::steady(960 * 25, 0.2f));
    }
    handle(Wire::In::switchMicrophone, "{}");
    ASSERT_EQ(service->state(), State::running);
  };
  speakAndSwitch();
  // Two threads, one for each channel. The old pair finishes after the switch has returned, so the
  // check waits for the count to fall and does not take it at once.
  ASSERT_TRUE(fixtures::threadsDropTo("speech.decode", before + 2));
  // The baseline is taken after a first switch and not before it, so that memory claimed once,
  // when the recogniser is first loaded and replaced, does not count as growth.
  [[maybe_unused]] const uint64_t afterOne = ProcessStats::measure().residentBytes;
  speakAndSwitch();
  speakAndSwitch();
  EXPECT_TRUE(fixtures::threadsDropTo("speech.decode", before + 2));
  [[maybe_unused]] const uint64_t afterThree = ProcessStats::measure().residentBytes;
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)  // they keep freed memory
  // Two more switches may add at most 20 MB, which leaves room for the allocator's ups and downs.
  EXPECT_LE(afterThree, afterOne + 20 * 1024 * 1024)
      << "resident after one switch " << afterOne / 1048576 << " MB, after three "
      << afterThree / 1048576 << " MB";
#endif
  handle(Wire::In::stop);
}

TEST_F(CaptureServiceTest, TranscriberLinesGoOutWithTheirOwnWordInFront) {
  engine->setAvailable(true);
  // The open still succeeds; the failure shows only when a transcriber is started, and the run
  // goes on with nothing but a log line to tell of it.
  engine->setAnalyzerBehaviour({.startFails = "the analyzer is busy"});
  make();
  handle(Wire::In::open, R"({"transcribe": true})");
  handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
  // The failed start is logged from the worker pool, which nothing here can wait on: look for
  // the line until a deadline.
  const std::string line = "transcriber: transcriber ch0: did not start: the analyzer is busy";
  // Real time and not the manual clock, since the pool's threads do not wait for that one. The 10
  // s matter only when the line does not come; otherwise the loop ends as soon as it is there.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  Strings said = logs();
  while (std::find(said.begin(), said.end(), line) == said.end() &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(1ms);
    said = logs();
  }
  EXPECT_NE(std::find(said.begin(), said.end(), line), said.end())
      << ::testing::PrintToString(said);
}

// ---- The voice labeller's end fold

// Two espeak-ng voices the test speaker model tells apart, and a print like neither, so both
// turn out "them": the long one an anchor, the short one folded into it at the end.
struct FoldVoices {
  // The speaker model file, built from these same two voices.
  std::filesystem::path model;
  std::vector<float> longVoice, shortVoice;
  // Of unit length, and at right angles to the embeddings of both voices.
  std::vector<float> print;
};

// `vector` less its part along the unit `axis`.
std::vector<float> remove(std::vector<float> vector, const Embedding& axis) {
  // The dot product is the length of the part along the axis only if the axis has length 1. With
  // the axis (1, 0), the vector (3, 4) has a part of 3 and becomes (0, 4).
  const float along = Embeddings::dot(vector, axis);
  for (size_t i = 0; i < vector.size(); ++i) vector[i] -= along * axis[i];
  return vector;
}

const FoldVoices& foldVoices() {
  // Built once, at the first call, and kept: synthesising the clips and making the model is slow.
  // The caller checks first that the tools for both are there.
  static const FoldVoices made = [] {
    FoldVoices voices;
    voices.longVoice = fixtures::speechSamples(
        fixtures::espeakMale("we should talk about the new schedule for the spring", 16000));
    // The voiced audio alone, as the labeller embeds it: the test model's features are
    // mostly about how much quiet there is.
    auto voiced = [](const std::vector<float>& clip) {
      return SpeakerLabeler::gatherVoiced(clip, {}, {}, 1.0).value();
    };
    const std::vector<float> female = voiced(fixtures::speechSamples(
        fixtures::espeakFemale("please send the report before friday afternoon", 16000)));
    // The same sentence twice gives a longer clip of the one voice without bringing in anything
    // new for the model.
    voices.shortVoice = fixtures::joined({female, female});
    voices.model = fixtures::voiceModel({voiced(voices.longVoice), female});
    // The embeddings as the labeller makes them, and a print at right angles to both.
    SpeakerPrint anyPrint;
    // The probe needs some print to be made at all, but only its embeddings are used, so any
    // vector of 80 values will do.
    anyPrint.vector.assign(80, 1.0f);
    SpeakerLabeler probe(
        SpeakerEmbedder::operation(std::make_shared<SpeakerEmbedder>(voices.model)), anyPrint);
    auto unitOf = [&](const std::vector<float>& clip) {
      return probe.embedUnit(voiced(clip)).value();
    };
    std::vector<Embedding> axes{unitOf(voices.longVoice), unitOf(voices.shortVoice)};
    // The second axis has to lose its part along the first. Otherwise taking it out of the print
    // further down would put some of the first voice back in, and the print would no longer be at
    // right angles to both.
    axes[1] = Embeddings::normalize(remove(axes[1], axes[0]));
    voices.print = std::vector<float>(80, 1.0f);
    for (const Embedding& axis : axes) voices.print = remove(voices.print, axis);
    voices.print = Embeddings::normalize(voices.print);
    return voices;
  }();
  return made;
}

TEST_F(CaptureServiceTest, EndFoldSendsItsVoiceLabelsAtAStopAndAFailedSwitchNotAtASwitch) {
  if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  const FoldVoices& voices = foldVoices();
  // Numbering begins at 3, so the long voice becomes 3 and the short one 4, which is why the fold
  // below reads 4 into 3.
  const json open = {{"transcribe", true},
                     {"voices",
                      {{"channel", 0},
                       {"model", voices.model.string()},
                       {"first_voice", 3},
                       {"print", {{"vector", voices.print}}}}}};
  struct Case {
    std::string name;
    // Ends the run in one of the two ways that must fold the voices. In the second one the failure
    // is set only here, after the successful switch above it.
    std::function<void()> end;
    std::string lastLogBefore;  // the line before the fold's
    std::string ended;
  };
  const Case cases[] = {
      {"a stop", [this] { handle(Wire::In::stop); },
       "transcriber: 0 finals had no word in them, 0 went out with the words so far; 0 results "
       "held an utterance end between their words; 0 were cut",
       "the shell said stop"},
      {"a failed switch",
       [this] {
         failNew = std::make_exception_ptr(CaptureError::audio("The tap would not start."));
         handle(Wire::In::switchMicrophone, "{}");
       },
       "capture: switch failed: The tap would not start.", "failed: The tap would not start."},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    failNew = nullptr;
    engine = newEngine(true);
    make();
    const size_t from = file.count();
    handle(Wire::In::open, open.dump());
    // Without a usable model and print nothing would be labelled, and the rest of the test would
    // have no labeller to work with.
    ASSERT_EQ(opened(from)["labels_by_voice"], json::array({0}));
    handle(Wire::In::start, R"({"frame_ms": 20, "mode": "text"})");
    ASSERT_EQ(service->state(), State::running);
    std::shared_ptr<SpeakerLabeler> labeler =
        deviceTranscribersOf(*service->session()).at(0)->labeler();
    ASSERT_TRUE(labeler);

    // Over 30 s of the one voice, then a few seconds of the other, long after.
    int64_t t = 0;
    // Adds 3 s pieces until the labeller has counted 31 s for the first voice. The limit of 40
    // rounds ends the loop if the voice never gets that far.
    for (int i = 0; i < 40 && (labeler->voices().empty() || labeler->voices()[0].seconds < 31);
         ++i) {
      labeler->label(voices.longVoice, t, t + 3000, false, true);
      t += 3000;
    }
    labeler->label(voices.shortVoice, t + 20000, t + 25000, false, false);
    std::vector<SpeakerVoices::Voice> made = labeler->voices();
    // The fold needs one voice long enough to be an anchor and one that is not, both held to be
    // "them". These checks stop the test here if the synthesised voices did not turn out so.
    ASSERT_EQ(made.size(), 2u);
    ASSERT_EQ(made[0].decided, "them");
    ASSERT_GE(made[0].seconds, SpeakerLabeler::kAnchorSeconds);
    ASSERT_EQ(made[1].decided, "them");
    ASSERT_LT(made[1].seconds, SpeakerLabeler::kAnchorSeconds);

    // A switch carries the labeller and its voices on, unfolded.
    const size_t switched = file.count();
    handle(Wire::In::switchMicrophone, R"({"start_ms": 2000})");
    ASSERT_EQ(service->state(), State::running);
    // The very same labeller goes on into the new session. A fresh one would have lost the voices
    // heard so far and would number new ones anew.
    EXPECT_EQ(deviceTranscribersOf(*service->session()).at(0)->labeler(), labeler);
    EXPECT_TRUE(file.of(Kind::voiceLabel, switched).empty());
    EXPECT_EQ(labeler->voices().size(), 2u);

    const size_t ending = file.count();
    test.end();
    std::vector<Packet> labels = file.of(Kind::voiceLabel, ending);
    ASSERT_EQ(labels.size(), 1u);
    // The shell is told which voice goes and which one takes its lines over, so it can rename
    // lines it has already shown.
    EXPECT_EQ(PacketFile::json(labels[0]),
              json({{"channel", 0}, {"voice", 4}, {"speaker", "them"}, {"into", 3}}));
    Strings said = logs(ending);
    ASSERT_GE(said.size(), 2u);
    EXPECT_EQ(said[said.size() - 2], test.lastLogBefore);
    EXPECT_EQ(said.back(), "voices folded at the end: 4→3");
    Strings kinds = file.kinds(ending);
    ASSERT_GE(kinds.size(), 3u);
    // The label has to go out before "ended", which closes the run for the shell.
    EXPECT_EQ(Strings(kinds.end() - 3, kinds.end()), (Strings{"voiceLabel", "log", "ended"}));
    EXPECT_EQ(ended(ending), Strings{test.ended});
    EXPECT_EQ(service->state(), State::idle);
  }
}

}  // namespace
}  // namespace brimlow
