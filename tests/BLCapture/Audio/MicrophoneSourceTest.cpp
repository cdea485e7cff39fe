/*
 * MicrophoneSource opens an input engine, converts what its tap delivers to 48 kHz mono, and keeps
 * the channel going when the recording or its device is lost. A fake engine stands in for the
 * hardware: tests set what it reports, read the ordered list of calls made to it, and fire its
 * callbacks themselves. Log lines, samples and host times are gathered by the fixture. Tests of
 * lost recordings also supply a manual clock and a serial queue, and must let the queue finish
 * after each event before they look at the results.
 */
#include "BLCapture/Audio/MicrophoneSource.h"

#include <gtest/gtest.h>

#include <cmath>

#include "BLCapture/Core/CaptureError.h"
#include "Platform/Devices/DeviceGone.h"
#include "Support/ManualClock.h"

namespace brimlow {
namespace {

// An input engine that records what the source asks of it.
class FakeEngine : public InputEngine {
 public:
  // The calls in the order they came, with their arguments, so that one comparison checks both
  // what was asked and when.
  std::vector<std::string> calls;
  // Zero accepts the device. Any other value refuses it and turns up in the error text.
  int32_t currentDeviceStatus = 0;
  AudioFormat input = AudioFormat::standard(48000, 1);
  AudioFormat output = AudioFormat::standard(48000, 1);
  int32_t clientFormatStatus = 0;
  // When set, start() fails with this text, and the engine has no device label or UID either.
  std::optional<std::string> startError;
  OnBuffer onBuffer;
  OnFailure onFailure;
  OnDevicesChanged onDevicesChanged;
  AudioFormat tapFormat;
  // What a start lands on and what the server says.
  std::string label = "Headset (headset)";
  std::string uid = "headset";
  bool serverUp = true;
  bool chooseAnother = false;

  int32_t setCurrentDevice(uint32_t device) override {
    calls.push_back("device " + std::to_string(device));
    return currentDeviceStatus;
  }
  AudioFormat inputFormat() override { return input; }
  AudioFormat outputFormat() override { return output; }
  int32_t setClientFormat(const AudioFormat& format) override {
    calls.push_back("client " + std::to_string(int(format.sampleRate)) + " " +
                    std::to_string(format.channelCount));
    // An accepted client format becomes the output format, which is what the source reads next. A
    // refusal leaves the old mismatch in place.
    if (clientFormatStatus == 0) output = format;
    return clientFormatStatus;
  }
  void installTap(uint32_t frames, const AudioFormat& format, OnBuffer buffer,
                  OnFailure failure) override {
    calls.push_back("install " + std::to_string(frames));
    tapFormat = format;
    // The callbacks are kept so that a test can play the engine's part and deliver a buffer or
    // report a failure at a moment of its choosing.
    onBuffer = std::move(buffer);
    onFailure = std::move(failure);
  }
  void removeTap() override {
    calls.push_back("remove");
    onBuffer = nullptr;
  }
  void prepare() override { calls.push_back("prepare"); }
  std::optional<std::string> start() override {
    calls.push_back("start");
    return startError;
  }
  void stop() override { calls.push_back("stop"); }
  void watchDevices(OnDevicesChanged onChange) override { onDevicesChanged = std::move(onChange); }
  // With no recording there is no device to name, and this is how a test brings about the state
  // where no microphone is left.
  std::string deviceLabel() override { return startError ? "" : label; }
  std::string deviceUID() override { return startError ? "" : uid; }
  bool wouldChooseAnother() override { return chooseAnother; }
  bool serverAnswered() override { return serverUp; }
};

// The two lists grow together: hostTimes[i] belongs to buffers[i].
struct Delivered {
  std::vector<std::vector<float>> buffers;
  std::vector<uint64_t> hostTimes;
};

class MicrophoneSourceTest : public ::testing::Test {
 protected:
  MicrophoneSourceTest() {
    // The log is static and shared by all sources, while this sink writes into the fixture. The
    // destructor therefore has to replace it before `lines` goes away.
    MicrophoneSource::log.set([this](const std::string& line) { lines.push_back(line); });
  }
  ~MicrophoneSourceTest() override {
    MicrophoneSource::log.set([](const std::string&) {});
  }

  std::unique_ptr<MicrophoneSource> makeSource(std::optional<uint32_t> deviceID) {
    auto owned = std::make_unique<FakeEngine>();
    // The source owns the engine, so this pointer is good only while the source made here lives.
    // Each further call points it at the new engine.
    engine = owned.get();
    return std::make_unique<MicrophoneSource>(deviceID, std::move(owned), keeping);
  }

  // Passed on when the source is made, so a test that wants its own clock and queue must fill this
  // in before it calls makeSource.
  RecordingKeeper::Options keeping;

  AudioSource::OnSamples collect() {
    return [this](std::span<const float> samples, uint64_t hostTime) {
      delivered.buffers.emplace_back(samples.begin(), samples.end());
      delivered.hostTimes.push_back(hostTime);
    };
  }

  FakeEngine* engine = nullptr;
  std::vector<std::string> lines;
  Delivered delivered;
};

TEST_F(MicrophoneSourceTest, StartsOnceWithATapOfTheOutputFormatAndStopsInOrder) {
  auto source = makeSource(12);
  // A stop before any start must not reach the engine.
  source->stop();
  EXPECT_TRUE(engine->calls.empty());

  source->start(collect());
  source->start(collect());
  // The device comes first, since the formats depend on it, and the tap is in place before the
  // engine starts. The second start adds nothing.
  EXPECT_EQ(engine->calls,
            (std::vector<std::string>{"device 12", "install 1024", "prepare", "start"}));
  EXPECT_EQ(engine->tapFormat, AudioFormat::standard(48000, 1));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"mic format: 48000.0 Hz, 1 ch, float32, interleaved false"}));

  source->stop();
  source->stop();
  // Four calls from the start and two from the first stop; the second stop adds none.
  EXPECT_EQ(engine->calls.size(), 6u);
  EXPECT_EQ(engine->calls[4], "remove");
  EXPECT_EQ(engine->calls[5], "stop");
}

TEST_F(MicrophoneSourceTest, AsksADeviceAtAnotherRateForMonoAtItsOwnRate) {
  auto source = makeSource(3);
  // The device runs at 44100 Hz while the engine would hand out 48000 Hz. This mismatch is what
  // makes the source ask for a client format.
  engine->input = AudioFormat{44100, 2, SampleFormat::float32, true};
  engine->output = AudioFormat::standard(48000, 2);
  engine->calls.clear();
  // Once asked, the engine's input and output agree.
  source->start(collect());
  EXPECT_EQ(engine->calls[1], "client 44100 1");
  ASSERT_EQ(lines.size(), 2u);
  // The zero in brackets is the status the engine returned.
  EXPECT_EQ(lines[0], "mic hardware: 44100.0 Hz, 2 ch; client set to 44100.0 Hz mono (0)");
  EXPECT_EQ(lines[1], "mic format: 44100.0 Hz, 1 ch, float32, interleaved false");
}

TEST_F(MicrophoneSourceTest, WithoutADeviceIdTheEngineKeepsItsDevice) {
  auto source = makeSource(std::nullopt);
  engine->input = AudioFormat{44100, 2, SampleFormat::float32, true};
  engine->output = AudioFormat{44100, 2, SampleFormat::int16, true};
  source->start(collect());
  // With no id there is no device call, and as both formats have the same rate no client format is
  // asked for either.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"install 1024", "prepare", "start"}));
  // The sample format by its name, not a bare code.
  EXPECT_EQ(lines,
            (std::vector<std::string>{"mic format: 44100.0 Hz, 2 ch, int16, interleaved true"}));
}

struct FailureCase {
  const char* what;
  std::optional<uint32_t> deviceID;
  // Runs after the source is made and before it starts, so it can change what the engine will
  // report.
  std::function<void(FakeEngine&)> arrange;
  std::string error;
  std::vector<std::string> calls;
};

TEST_F(MicrophoneSourceTest, FailuresLeaveNothingInstalledAndSayWhy) {
  // The expected calls show how far each start got. With an id, a rate mismatch first leads to a
  // client format request; without one it fails right away, with the same message. A rate of
  // 44100.7 is cut to 44100 in the text. When the engine itself does not start, the tap already
  // installed is taken out again.
  const std::vector<FailureCase> cases = {
      {"device not made current",
       5,
       [](FakeEngine& e) { e.currentDeviceStatus = -6; },
       "That microphone could not be opened (-6).",
       {"device 5"}},
      {"no output format",
       std::nullopt,
       [](FakeEngine& e) { e.output.sampleRate = 0; },
       "No microphone is available.",
       {}},
      {"no output channels",
       std::nullopt,
       [](FakeEngine& e) { e.output.channelCount = 0; },
       "No microphone is available.",
       {}},
      {"hardware at another rate",
       std::nullopt,
       [](FakeEngine& e) { e.input.sampleRate = 44100.7; },
       "That microphone runs at 44100 Hz and could not be opened. Choose another microphone.",
       {}},
      {"client format refused",
       5,
       [](FakeEngine& e) {
         e.input.sampleRate = 96000;
         e.clientFormatStatus = -3;
       },
       "That microphone runs at 96000 Hz and could not be opened. Choose another microphone.",
       {"device 5", "client 96000 1"}},
      {"engine does not start",
       std::nullopt,
       [](FakeEngine& e) { e.startError = "Busy"; },
       "The microphone could not start: Busy",
       {"install 1024", "prepare", "start", "remove"}},
  };
  for (const FailureCase& test : cases) {
    auto source = makeSource(test.deviceID);
    test.arrange(*engine);
    try {
      source->start(collect());
      // Unlike FAIL, this goes on, so one case that starts by mistake does not hide the others.
      ADD_FAILURE() << test.what << ": started";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.kind(), CaptureError::Kind::audio) << test.what;
      EXPECT_EQ(error.description(), test.error) << test.what;
    }
    EXPECT_EQ(engine->calls, test.calls) << test.what;
    // Not running: stop touches nothing.
    engine->calls.clear();
    source->stop();
    EXPECT_TRUE(engine->calls.empty()) << test.what;
  }
}

TEST_F(MicrophoneSourceTest, EveryBufferArrivesAt48kMonoWithItsHostTime) {
  auto source = makeSource(std::nullopt);
  const AudioFormat stereo{44100, 2, SampleFormat::float32, true};
  engine->input = stereo;
  engine->output = stereo;
  source->start(collect());

  PCMBuffer buffer(stereo, 441);
  for (uint32_t frame = 0; frame < 441; ++frame) {
    // The format is interleaved, so frame f has its two samples at 2f and 2f + 1. Equal channels
    // make the mono mix the same sine.
    buffer.floatSamples()[2 * frame] = std::sin(0.05f * frame);
    buffer.floatSamples()[2 * frame + 1] = std::sin(0.05f * frame);
  }
  buffer.setFrameLength(441);
  size_t total = 0;
  for (int i = 0; i < 100; ++i) {
    // The first buffer carries no host time and has to arrive as 0. The last one is given 1000 +
    // 99.
    engine->onBuffer(buffer, i == 0 ? AudioTime{} : AudioTime::at(1000 + i));
    total += delivered.buffers.back().size();
  }
  EXPECT_EQ(delivered.hostTimes.front(), 0u);
  EXPECT_EQ(delivered.hostTimes.back(), 1099u);
  // 441 frames at 44.1 kHz are 480 at 48 kHz; the converter holds back a little at first.
  EXPECT_NEAR(double(total), 48000.0, 200.0);
}

TEST_F(MicrophoneSourceTest, ABufferThatConvertsToNothingIsStillDeliveredAndLogged) {
  auto source = makeSource(std::nullopt);
  source->start(collect());
  lines.clear();
  // The tap was set up for float32, so an int16 buffer gives the converter nothing it can use.
  PCMBuffer wrongType(AudioFormat{48000, 1, SampleFormat::int16, false}, 256);
  wrongType.setFrameLength(256);
  engine->onBuffer(wrongType, AudioTime::at(5));
  ASSERT_EQ(delivered.buffers.size(), 1u);
  // The empty delivery still brings its host time to the consumer.
  EXPECT_TRUE(delivered.buffers[0].empty());
  EXPECT_EQ(delivered.hostTimes[0], 5u);
  EXPECT_EQ(lines, (std::vector<std::string>{"mic: 256 frames in, 0 out (no error)"}));
}

TEST_F(MicrophoneSourceTest, ALostRecordingGetsSilenceUntilTheEngineStartsAgain) {
  auto clock = std::make_shared<testing::ManualClock>(1);
  auto queue = std::make_shared<rt::SerialQueue>("mic keeper test");
  keeping = {clock, queue};
  // Moves the time in 10 ms steps and lets the queue run dry after each. In one large jump, work
  // that is posted by one step and sets up the next would all see the final time.
  auto advance = [&](std::chrono::milliseconds by) {
    for (auto step = std::chrono::milliseconds(0); step < by;
         step += std::chrono::milliseconds(10)) {
      clock->advance(std::chrono::milliseconds(10));
      queue->sync([] {});
    }
  };
  auto source = makeSource(std::nullopt);
  int restarts = 0;
  source->setOnRestart([&] { restarts += 1; });
  source->start(collect());
  lines.clear();
  engine->calls.clear();
  engine->startError = "Connection refused";
  engine->serverUp = false;
  engine->onFailure("Connection terminated");
  // A serial queue runs its work in order, so an empty sync returns only after everything posted
  // before it is done.
  queue->sync([] {});
  advance(std::chrono::milliseconds(500));
  // The failure brings one attempt at once, and in the 500 ms after it no second one.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"stop", "start"}));
  EXPECT_EQ(lines,
            (std::vector<std::string>{"mic: the recording stopped (Connection terminated)"}));
  // Without this check, the loop below would pass on an empty list.
  ASSERT_FALSE(delivered.buffers.empty());
  for (auto& buffer : delivered.buffers) {
    // As many zeros as samples: the buffer is pure silence.
    EXPECT_EQ(std::count(buffer.begin(), buffer.end(), 0.0f), ptrdiff_t(buffer.size()));
  }

  engine->startError.reset();
  engine->serverUp = true;
  advance(std::chrono::milliseconds(1000));
  // The next attempt falls within this second and succeeds, after which there are no more. The log
  // puts the return at 0.8 s.
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));
  EXPECT_EQ(lines.back(), "mic: the recording is back after 0.8 s");
  // The tap stays installed across the restart: its buffers reach the same callback, the
  // first one announced as a new recording's.
  const size_t silent = delivered.buffers.size();
  PCMBuffer buffer(engine->tapFormat, 480);
  buffer.setFrameLength(480);
  // The engine is running again but nothing has been announced: the restart is reported with the
  // first real buffer, so a listener can tell exactly where the new recording begins.
  EXPECT_EQ(restarts, 0);
  engine->onBuffer(buffer, AudioTime::at(7));
  engine->onBuffer(buffer, AudioTime::at(8));
  // The second buffer belongs to the same recording and is not announced again.
  EXPECT_EQ(restarts, 1);
  EXPECT_EQ(delivered.buffers.size(), silent + 2);
  EXPECT_EQ(delivered.hostTimes.back(), 8u);
  source->stop();
  // Three seconds without another buffer show that stop also ended the silence and the attempts to
  // restart.
  advance(std::chrono::milliseconds(3000));
  EXPECT_EQ(delivered.buffers.size(), silent + 2);
}

// The device goes: the default stands in at once; the chosen one comes back: the source
// returns to it; no device at all: silence until one comes. One line per change, naming both.
TEST_F(MicrophoneSourceTest, FollowsItsDeviceAndSaysEachChange) {
  auto clock = std::make_shared<testing::ManualClock>(1);
  auto queue = std::make_shared<rt::SerialQueue>("mic keeper test");
  keeping = {clock, queue};
  auto source = makeSource(3);
  std::vector<std::string> moves;
  source->setOnMoved([&](const std::string& uid) { moves.push_back(uid); });
  source->start(collect());
  lines.clear();
  engine->calls.clear();
  auto settle = [&] { queue->sync([] {}); };

  // The new name is set before the failure is reported, because the source asks the engine for it
  // after restarting. The old name in the log line has to be the one it remembered.
  engine->label = "Test Mic (testmic)";
  engine->uid = "testmic";
  // This particular message marks a lost device rather than a broken recording, and it leads to
  // the move and its own log line.
  engine->onFailure(kDeviceGone);
  settle();
  // The notice of a device change leads to a restart only if the engine says it would now choose
  // another device.
  engine->chooseAnother = true;
  engine->label = "Headset (headset)";
  engine->uid = "headset";
  engine->onDevicesChanged();
  settle();
  engine->chooseAnother = false;
  // The same notice with nothing better to choose: the calls below hold two restarts, not three.
  engine->onDevicesChanged();
  settle();
  EXPECT_EQ(engine->calls, (std::vector<std::string>{"stop", "start", "stop", "start"}));

  // With every start failing, losing the device leaves the source with nothing to record.
  engine->startError = "No such entity";
  engine->onFailure(kDeviceGone);
  settle();
  // 100 ms in small steps give the silent channel time to deliver.
  for (int step = 0; step < 10; ++step) {
    clock->advance(std::chrono::milliseconds(10));
    settle();
  }
  ASSERT_FALSE(delivered.buffers.empty());
  EXPECT_EQ(std::count(delivered.buffers.back().begin(), delivered.buffers.back().end(), 0.0f),
            ptrdiff_t(delivered.buffers.back().size()));
  engine->startError.reset();
  // The notice alone brings the recording back, with no further time passing on the clock.
  engine->onDevicesChanged();
  settle();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "mic: Headset (headset) is gone; recording Test Mic (testmic)",
                       "mic: recording Headset (headset) in place of Test Mic (testmic)",
                       "mic: Headset (headset) is gone; no microphone is left, the channel is "
                       "silent",
                       "mic: recording Headset (headset)"}));
  // The loss into silence reports no move. The return does, although the uid is the one last
  // reported.
  EXPECT_EQ(moves, (std::vector<std::string>{"testmic", "headset", "headset"}));
  source->stop();
}

}  // namespace
}  // namespace brimlow
