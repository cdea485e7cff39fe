/*
 * Runs SystemAudioTap against a fake backend that logs the main calls as strings and answers with
 * preset statuses, so a test can compare the whole order of a start or a teardown. A start asks
 * for the own process, makes a tap, then a device around it, then registers a block; a teardown
 * undoes this in reverse. The fake keeps the block and the callbacks it is handed, and the tests
 * call them by hand in place of the audio system. Recovery runs on a manual clock and a serial
 * queue, which must be drained before results are read.
 */
#include "BLCapture/Audio/SystemAudioTap.h"
#include "Support/ManualClock.h"

#include <gtest/gtest.h>

#include "BLCapture/Core/CaptureError.h"
#include "Platform/Devices/DeviceGone.h"

namespace brimlow {
namespace {

// A backend that records the calls the tap makes and answers with set statuses.
class FakeBackend : public SystemAudioBackend {
 public:
  // The stream queries, watchDevices() and serverAnswered() add nothing here, so the expected
  // lists leave them out.
  std::vector<std::string> calls;
  int32_t ownProcessStatus = 0;
  int32_t tapStatus = 0;
  // The tap, device and block ids differ (11, 21, 31), so a line such as "stop 21 31" proves which
  // id went where. Setting one to 0 while its status stays 0 plays a call that succeeds without
  // making an object.
  uint32_t tapToMake = 11;
  int32_t tapFormatStatus = 0;
  StreamDescription format = StreamDescription::linearFloat(48000, 1, true);
  int32_t outputStatus = 0;
  uint32_t output = 4;
  int32_t outputUIDStatus = 0;
  int32_t aggregateStatus = 0;
  uint32_t aggregateToMake = 21;
  int32_t streamCountStatus = 0;
  uint32_t streamCount = 1;
  int32_t streamsStatus = 0;
  int32_t virtualFormatStatus = 0;
  int32_t ioProcStatus = 0;
  uint32_t procToMake = 31;
  int32_t startStatus = 0;

  std::vector<TapDescription> taps;
  std::vector<AggregateDescription> aggregates;
  // Replaced by each createIOProc(), so after a restart a test that calls this reaches the new
  // recording's block.
  IOBlock block;
  OnFailure onFailure;
  OnDevicesChanged onDevicesChanged;
  std::string outputUID = "speakers";
  bool serverUp = true;

  int32_t ownProcessObject(uint32_t* object) override {
    calls.push_back("own process");
    *object = 77;
    return ownProcessStatus;
  }
  int32_t createProcessTap(const TapDescription& description, uint32_t* tap) override {
    calls.push_back("create tap");
    taps.push_back(description);
    // The id is written on success only; after a failure the caller's variable keeps the value it
    // had.
    if (tapStatus == 0) *tap = tapToMake;
    return tapStatus;
  }
  void destroyProcessTap(uint32_t tap) override {
    calls.push_back("destroy tap " + std::to_string(tap));
  }
  int32_t tapFormat(uint32_t, StreamDescription* out) override {
    calls.push_back("tap format");
    *out = format;
    return tapFormatStatus;
  }
  int32_t defaultOutputDevice(uint32_t* device) override {
    calls.push_back("default output");
    *device = output;
    return outputStatus;
  }
  int32_t deviceUID(uint32_t, std::string* uid) override {
    calls.push_back("output uid");
    *uid = outputUID;
    return outputUIDStatus;
  }
  int32_t createAggregateDevice(const AggregateDescription& description,
                                uint32_t* device) override {
    calls.push_back("create device");
    aggregates.push_back(description);
    if (aggregateStatus == 0) *device = aggregateToMake;
    return aggregateStatus;
  }
  void destroyAggregateDevice(uint32_t device) override {
    calls.push_back("destroy device " + std::to_string(device));
  }
  int32_t inputStreamCount(uint32_t, uint32_t* count) override {
    *count = streamCount;
    return streamCountStatus;
  }
  // Hands out two streams although streamCount is 1 by default, so the two entries in the logged
  // line come from this list and not from the count.
  int32_t inputStreams(uint32_t, std::vector<uint32_t>* streams) override {
    *streams = {1, 2};
    return streamsStatus;
  }
  // The stream id doubles as the channel count: stream 1 is 48000 Hz with 1 channel, stream 2 is
  // 44100 Hz with 2. Only stream 2 can fail, which shows that one unreadable stream does not hide
  // the one before it.
  int32_t streamVirtualFormat(uint32_t stream, StreamDescription* out) override {
    *out = StreamDescription::linearFloat(stream == 1 ? 48000 : 44100, stream, false);
    return stream == 2 ? virtualFormatStatus : 0;
  }
  int32_t createIOProc(uint32_t, IOBlock io, OnFailure failure, uint32_t* proc) override {
    calls.push_back("create proc");
    block = std::move(io);
    onFailure = std::move(failure);
    if (ioProcStatus == 0) *proc = procToMake;
    return ioProcStatus;
  }
  int32_t startDevice(uint32_t, uint32_t) override {
    calls.push_back("start");
    return startStatus;
  }
  void stopDevice(uint32_t device, uint32_t proc) override {
    calls.push_back("stop " + std::to_string(device) + " " + std::to_string(proc));
  }
  void destroyIOProc(uint32_t device, uint32_t proc) override {
    calls.push_back("destroy proc " + std::to_string(device) + " " + std::to_string(proc));
  }
  void watchDevices(OnDevicesChanged onChange) override { onDevicesChanged = std::move(onChange); }
  bool serverAnswered() override { return serverUp; }
};

using Calls = std::vector<std::string>;
const Calls kStartCalls = {"own process", "create tap",    "tap format",  "default output",
                           "output uid",  "create device", "create proc", "start"};
// The ids are the fake's defaults. The block is stopped and removed before its device goes, and
// the tap goes last because the device lists it.
const Calls kTearDownCalls = {"stop 21 31", "destroy proc 21 31", "destroy device 21",
                              "destroy tap 11"};

// The log sink is static, so taps made locally in a test write to lines as well; tests clear it
// before the part they check.
class SystemAudioTapTest : public ::testing::Test {
 protected:
  SystemAudioTapTest() : backend(std::make_shared<FakeBackend>()), tap(backend) {
    SystemAudioTap::log.set([this](const std::string& line) { lines.push_back(line); });
  }
  ~SystemAudioTapTest() override {
    // The old sink holds this fixture. The members are destroyed after this body, lines before
    // tap, so a line logged during the tap's teardown would otherwise reach a dead vector.
    SystemAudioTap::log.set([](const std::string&) {});
  }

  AudioSource::OnSamples collect() {
    return [this](std::span<const float> samples, uint64_t hostTime) {
      // A span does not own its samples, so they are copied to be compared after the block's
      // memory is gone.
      buffers.emplace_back(samples.begin(), samples.end());
      hostTimes.push_back(hostTime);
    };
  }

  // Must stay above tap: members are initialised in this order, and the constructor hands backend
  // to tap.
  std::shared_ptr<FakeBackend> backend;
  SystemAudioTap tap;
  std::vector<std::string> lines;
  std::vector<std::vector<float>> buffers;
  std::vector<uint64_t> hostTimes;
};

TEST_F(SystemAudioTapTest, BuildsTapThenDeviceThenBlockAndStartsOnce) {
  tap.start(collect());
  // A start on a running tap returns without touching the backend, so the log still holds one
  // start.
  tap.start(collect());
  EXPECT_EQ(backend->calls, kStartCalls);

  ASSERT_EQ(backend->taps.size(), 1u);
  const TapDescription& description = backend->taps[0];
  EXPECT_EQ(description.name, "Brimlow");
  EXPECT_TRUE(description.mono);
  EXPECT_TRUE(description.isPrivate);
  EXPECT_EQ(description.muteBehavior, 0);
  // 77 is the id the fake gives for the own process, which is thus left out of what the tap
  // records.
  EXPECT_EQ(description.excludedProcesses, std::vector<uint32_t>{77});

  const AggregateDescription& device = backend->aggregates.at(0);
  EXPECT_EQ(device.name, "Brimlow capture");
  EXPECT_EQ(device.uid.rfind("com.brimlow.capture.", 0), 0u);
  // The part after the prefix differs from start to start, so only its length is checked.
  EXPECT_EQ(device.uid.size(), std::string("com.brimlow.capture.").size() + 36);
  EXPECT_EQ(device.mainSubDevice, "speakers");
  EXPECT_EQ(device.subDevices, std::vector<std::string>{"speakers"});
  ASSERT_EQ(device.taps.size(), 1u);
  // The device refers to its tap by the uuid in the tap's description, not by the id 11 that the
  // backend returned, so both descriptions must carry the same text.
  EXPECT_EQ(device.taps[0].uid, description.uuid);
  EXPECT_TRUE(device.taps[0].driftCompensation);
  EXPECT_TRUE(device.isPrivate);
  EXPECT_FALSE(device.isStacked);
  EXPECT_FALSE(device.tapAutoStart);

  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tap: 48000 Hz × 1 ch interleaved; the capture device's input streams: "
                       "48000 Hz × 1 ch non-interleaved, 44100 Hz × 2 ch non-interleaved"}));
}

TEST_F(SystemAudioTapTest, EachStartMakesANewDeviceIdentity) {
  tap.start(collect());
  // Without this stop the second start would do nothing and there would be one description to
  // compare.
  tap.stop();
  tap.start(collect());
  ASSERT_EQ(backend->aggregates.size(), 2u);
  EXPECT_NE(backend->aggregates[0].uid, backend->aggregates[1].uid);
  EXPECT_NE(backend->taps[0].uuid, backend->taps[1].uuid);
}

TEST_F(SystemAudioTapTest, TheStreamListSaysWhatItCannotRead) {
  struct Case {
    std::function<void(FakeBackend&)> arrange;
    std::string streams;
  };
  // None of these failures stops the start; they only change the log line. A failed count reads
  // the same as a count of 0, while a failed list or a failed format is named as unreadable.
  const std::vector<Case> cases = {
      {[](FakeBackend& b) { b.streamCountStatus = -1; }, "none"},
      {[](FakeBackend& b) { b.streamCount = 0; }, "none"},
      {[](FakeBackend& b) { b.streamsStatus = -1; }, "unreadable"},
      {[](FakeBackend& b) { b.virtualFormatStatus = -1; },
       "48000 Hz × 1 ch non-interleaved, unreadable"},
  };
  for (const Case& test : cases) {
    auto fresh = std::make_shared<FakeBackend>();
    test.arrange(*fresh);
    SystemAudioTap other(fresh);
    lines.clear();
    other.start(collect());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "tap: 48000 Hz × 1 ch interleaved; the capture device's input streams: " +
                            test.streams);
  }
}

// One way for a start to fail: arrange sets the fake up, and calls is the full log expected, from
// the first request to the last release.
struct FailureCase {
  const char* what;
  std::function<void(FakeBackend&)> arrange;
  CaptureError error;
  Calls calls;
};

TEST_F(SystemAudioTapTest, AFailedStartSaysWhyAndLeavesNothingBehind) {
  StreamDescription notPCM = StreamDescription::linearFloat(48000, 1, true);
  // The rate and channel count stay usable, so only the format id can cause the refusal.
  notPCM.formatID = 0x6f707573;
  StreamDescription noRate = StreamDescription::linearFloat(0, 1, true);
  StreamDescription noChannels = StreamDescription::linearFloat(48000, 0, true);
  StreamDescription eightBit = StreamDescription::linearFloat(48000, 1, true);
  // Assigned rather than added, so the flags linearFloat() had set are gone and packed alone
  // remains.
  eightBit.formatFlags = StreamDescription::kFlagIsPacked;
  eightBit.bitsPerChannel = 8;
  // A bad format is read early but refused only after the device is made, so both the device and
  // the tap have to be released, and no block is created.
  const Calls unusable = {"own process", "create tap",    "tap format",        "default output",
                          "output uid",  "create device", "destroy device 21", "destroy tap 11"};
  // The cases follow the order of the start, and each teardown names just what had been made by
  // then. A tap or device id of 0 counts as a failure even with status 0, and then there is
  // nothing of that kind to destroy. When only the last step fails, the block is still stopped and
  // removed, as after a normal run.
  const std::vector<FailureCase> cases = {
      {"no process object",
       [](FakeBackend& b) { b.ownProcessStatus = -3; },
       CaptureError::audio("This process is not known to Core Audio (-3)."),
       {"own process"}},
      {"tap refused",
       [](FakeBackend& b) { b.tapStatus = -4; },
       CaptureError::systemAudioDenied(-4),
       {"own process", "create tap"}},
      {"tap without id",
       [](FakeBackend& b) { b.tapToMake = 0; },
       CaptureError::systemAudioDenied(0),
       {"own process", "create tap"}},
      {"no tap format",
       [](FakeBackend& b) { b.tapFormatStatus = -5; },
       CaptureError::audio("The tap has no format (-5)."),
       {"own process", "create tap", "tap format", "destroy tap 11"}},
      {"no output",
       [](FakeBackend& b) { b.outputStatus = -2; },
       CaptureError::audio("No output device."),
       {"own process", "create tap", "tap format", "default output", "destroy tap 11"}},
      {"output id 0",
       [](FakeBackend& b) { b.output = 0; },
       CaptureError::audio("No output device."),
       {"own process", "create tap", "tap format", "default output", "destroy tap 11"}},
      {"output without uid",
       [](FakeBackend& b) { b.outputUIDStatus = -7; },
       CaptureError::audio("The output device has no id (-7)."),
       {"own process", "create tap", "tap format", "default output", "output uid",
        "destroy tap 11"}},
      {"device not made",
       [](FakeBackend& b) { b.aggregateStatus = -8; },
       CaptureError::audio("The capture device could not be made (-8)."),
       {"own process", "create tap", "tap format", "default output", "output uid", "create device",
        "destroy tap 11"}},
      {"device without id",
       [](FakeBackend& b) { b.aggregateToMake = 0; },
       CaptureError::audio("The capture device could not be made (0)."),
       {"own process", "create tap", "tap format", "default output", "output uid", "create device",
        "destroy tap 11"}},
      {"not linear PCM", [=](FakeBackend& b) { b.format = notPCM; },
       CaptureError::audio("The tap's audio format is not usable."), unusable},
      {"rate 0", [=](FakeBackend& b) { b.format = noRate; },
       CaptureError::audio("The tap's audio format is not usable."), unusable},
      {"no channels", [=](FakeBackend& b) { b.format = noChannels; },
       CaptureError::audio("The tap's audio format is not usable."), unusable},
      {"no platform format", [=](FakeBackend& b) { b.format = eightBit; },
       CaptureError::audio("The tap's audio format is not usable."), unusable},
      {"block not registered",
       [](FakeBackend& b) { b.ioProcStatus = -9; },
       CaptureError::audio("The capture device could not be read (-9)."),
       {"own process", "create tap", "tap format", "default output", "output uid", "create device",
        "create proc", "destroy device 21", "destroy tap 11"}},
      {"device does not start",
       [](FakeBackend& b) { b.startStatus = -10; },
       CaptureError::audio("The capture device could not start (-10)."),
       {"own process", "create tap", "tap format", "default output", "output uid", "create device",
        "create proc", "start", "stop 21 31", "destroy proc 21 31", "destroy device 21",
        "destroy tap 11"}},
  };
  for (const FailureCase& test : cases) {
    auto fresh = std::make_shared<FakeBackend>();
    test.arrange(*fresh);
    SystemAudioTap failing(fresh);
    try {
      failing.start(collect());
      // Records the failure without leaving the loop, so the remaining cases still run.
      ADD_FAILURE() << test.what << ": started";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error, test.error) << test.what << ": " << error.description();
    }
    EXPECT_EQ(fresh->calls, test.calls) << test.what;
    EXPECT_EQ(failing.tapID(), 0u) << test.what;
    EXPECT_EQ(failing.aggregateID(), 0u) << test.what;
    // The failed start has already released its objects and zeroed the ids, so this stop must not
    // release them a second time.
    failing.stop();
    EXPECT_EQ(fresh->calls, test.calls) << test.what << ": stop after a failed start";
  }
}

TEST_F(SystemAudioTapTest, StopTearsDownOnceInReverseOrder) {
  tap.start(collect());
  backend->calls.clear();
  tap.stop();
  // The second stop must add no calls, or the ids would be destroyed twice.
  tap.stop();
  EXPECT_EQ(backend->calls, kTearDownCalls);
  EXPECT_EQ(tap.tapID(), 0u);
  EXPECT_EQ(tap.aggregateID(), 0u);
}

TEST_F(SystemAudioTapTest, DestroyingARunningTapTearsItDown) {
  auto fresh = std::make_shared<FakeBackend>();
  {
    // Leaving this scope runs the destructor, which must release the same objects in the same
    // order as stop().
    SystemAudioTap running(fresh);
    running.start(collect());
    fresh->calls.clear();
  }
  EXPECT_EQ(fresh->calls, kTearDownCalls);
}

TEST_F(SystemAudioTapTest, TheBlockReadsTheBufferWithTheTapsChannelCount) {
  tap.start(collect());
  lines.clear();
  // The nines mark the wrong buffer: if the block read the stereo one, they would turn up in the
  // result.
  std::vector<float> stereo = {9, 9, 9, 9}, mono = {0.25f, 0.5f};
  // Each entry is channels, bytes, data. The tap's format has 1 channel, so the block takes entry
  // 1, and its 8 bytes give two floats.
  DeviceBuffer list[] = {{2, 16, stereo.data()}, {1, 8, mono.data()}};
  backend->block(list, AudioTime::at(42));
  // A time without a value is passed on as host time 0, and the samples are still delivered.
  backend->block(list, AudioTime{});
  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0], (std::vector<float>{0.25f, 0.5f}));
  EXPECT_EQ(hostTimes, (std::vector<uint64_t>{42, 0}));
  // The layout is logged once per start, on the first buffer with data.
  EXPECT_EQ(
      lines,
      (std::vector<std::string>{"tap: 2 input buffer(s), 2 ch × 16 B + 1 ch × 8 B; reading #1"}));

  tap.stop();
  tap.start(collect());
  lines.clear();
  // No buffer here has the tap's single channel, so the block falls back to buffer 0 and its 16
  // bytes come out as four samples.
  DeviceBuffer onlyStereo[] = {{2, 16, stereo.data()}};
  backend->block(onlyStereo, AudioTime::at(1));
  EXPECT_EQ(lines, (std::vector<std::string>{"tap: 1 input buffer(s), 2 ch × 16 B; reading #0"}));
  // Two mono frames read out of a stereo buffer as if it were mono.
  EXPECT_EQ(buffers.back().size(), 4u);
}

TEST_F(SystemAudioTapTest, TheBlockSkipsListsWithoutData) {
  tap.start(collect());
  lines.clear();
  std::vector<float> mono = {1, 2};
  DeviceBuffer empty[] = {{1, 0, mono.data()}};
  // The size alone would promise two samples, so the pointer has to be checked as well. Skipped
  // lists also leave the layout line unused for a later buffer with data.
  DeviceBuffer noData[] = {{1, 8, nullptr}};
  backend->block({}, AudioTime::at(1));
  backend->block(empty, AudioTime::at(1));
  backend->block(noData, AudioTime::at(1));
  EXPECT_TRUE(buffers.empty());
  EXPECT_TRUE(lines.empty());
}

TEST_F(SystemAudioTapTest, APlanarBlockNeverReadsPastAShortBuffer) {
  auto planar = std::make_shared<FakeBackend>();
  // With false each channel comes in its own buffer, so one list carries left and right as
  // separate entries.
  planar->format = StreamDescription::linearFloat(48000, 2, false);
  SystemAudioTap stereoTap(planar);
  stereoTap.start(collect());
  // Separate allocations, so a read past the short one is caught by the address sanitizer.
  auto left = std::make_unique<float[]>(4);
  auto right = std::make_unique<float[]>(2);
  for (int i = 0; i < 4; ++i) left[i] = 0.5f;
  for (int i = 0; i < 2; ++i) right[i] = 0.5f;
  // The longer buffer sets the length: 16 bytes are four frames, 8 bytes are two. Frames 0 and 1
  // average to (0.5 + 0.5) / 2 = 0.5, frames 2 and 3 to (0.5 + 0) / 2 = 0.25.
  DeviceBuffer list[] = {{1, 16, left.get()}, {1, 8, right.get()}};
  planar->block(list, AudioTime::at(3));
  ASSERT_EQ(buffers.size(), 1u);
  // Four frames, averaged to mono; the right channel's missing half is silence.
  EXPECT_EQ(buffers[0], (std::vector<float>{0.5f, 0.5f, 0.25f, 0.25f}));
}

TEST_F(SystemAudioTapTest, ALostRecordingIsMadeAnewQuietlyWhileTheChannelGetsSilence) {
  auto clock = std::make_shared<testing::ManualClock>(1);
  auto queue = std::make_shared<rt::SerialQueue>("tap keeper test");
  // The fixture's tap shares this backend but is not started here, so the logged calls come from
  // kept.
  SystemAudioTap kept(backend, {clock, queue});
  // Moves the clock in steps of 10 ms and drains the queue after each one, so work due at one step
  // is done before the time moves on. A single large jump would run it all at the final time.
  auto advance = [&](std::chrono::milliseconds by) {
    for (auto step = std::chrono::milliseconds(0); step < by;
         step += std::chrono::milliseconds(10)) {
      clock->advance(std::chrono::milliseconds(10));
      queue->sync([] {});
    }
  };
  int restarts = 0;
  kept.setOnRestart([&] { restarts += 1; });
  kept.start(collect());
  lines.clear();
  backend->calls.clear();
  // With these two set, the attempt to rebuild gets as far as "start" and fails there.
  backend->startStatus = -6;
  backend->serverUp = false;
  backend->onFailure("Connection terminated");
  queue->sync([] {});
  advance(std::chrono::milliseconds(500));
  // Expected within the first 500 ms: the lost recording is torn down, then one attempt is made in
  // full and torn down in turn.
  Calls failedAgain = kTearDownCalls;
  failedAgain.insert(failedAgain.end(), kStartCalls.begin(), kStartCalls.end());
  failedAgain.insert(failedAgain.end(), kTearDownCalls.begin(), kTearDownCalls.end());
  EXPECT_EQ(backend->calls, failedAgain);
  // The test has not called the block yet, so these buffers are the silence the tap supplies by
  // itself.
  EXPECT_FALSE(buffers.empty());

  backend->startStatus = 0;
  backend->serverUp = true;
  backend->calls.clear();
  advance(std::chrono::milliseconds(1000));
  // No teardown comes first, because the failed attempt had already cleaned up after itself.
  EXPECT_EQ(backend->calls, kStartCalls);
  // No format or layout lines again: one line for the loss, one for the return.
  const size_t silent = buffers.size();
  float samples[4] = {0.5f, 0.5f, 0.5f, 0.5f};
  DeviceBuffer list[] = {{1, 16, samples}};
  // The rebuilt recording is running by now, but the callback waits for its first real buffer.
  EXPECT_EQ(restarts, 0);
  backend->block(list, AudioTime::at(9));
  EXPECT_EQ(restarts, 1) << "the new recording's first buffer is announced";
  EXPECT_EQ(lines, (std::vector<std::string>{"tap: the recording stopped (Connection terminated)",
                                             "tap: the recording is back after 0.8 s"}));
  ASSERT_EQ(buffers.size(), silent + 1);
  EXPECT_EQ(hostTimes.back(), 9u);
  // Stopped by hand because the callback refers to restarts, which goes out of scope before kept
  // does.
  kept.stop();
}

// The default output changes: the tap is made anew on it; its output goes with no other left:
// silence until one comes; a change that leaves the default where it was changes nothing.
TEST_F(SystemAudioTapTest, FollowsTheDefaultOutputAndSaysEachChange) {
  auto clock = std::make_shared<testing::ManualClock>(1);
  auto queue = std::make_shared<rt::SerialQueue>("tap keeper test");
  SystemAudioTap kept(backend, {clock, queue});
  kept.start(collect());
  lines.clear();
  backend->calls.clear();
  // Waits for queued work without moving the clock, so what follows a device change must happen at
  // once and not after a delay.
  auto settle = [&] { queue->sync([] {}); };

  // The fake's device id stays 4, so the change can only be noticed by the uid.
  backend->outputUID = "headset";
  backend->onDevicesChanged();
  settle();
  // The default is looked up first to decide whether to move, and again as part of the new start.
  Calls moved = {"default output", "output uid"};
  moved.insert(moved.end(), kTearDownCalls.begin(), kTearDownCalls.end());
  moved.insert(moved.end(), kStartCalls.begin(), kStartCalls.end());
  EXPECT_EQ(backend->calls, moved);
  backend->calls.clear();
  // The uid is the same as before, so the check ends after the two lookups and logs nothing.
  backend->onDevicesChanged();
  settle();
  EXPECT_EQ(backend->calls, (Calls{"default output", "output uid"}));

  // From here the lookup of a default output fails, so there is no device to move to.
  backend->outputStatus = -5;
  backend->onFailure(kDeviceGone);
  settle();
  // Silence is paced by the clock, so 100 ms have to pass before there are buffers to find.
  for (int step = 0; step < 10; ++step) {
    clock->advance(std::chrono::milliseconds(10));
    settle();
  }
  EXPECT_FALSE(buffers.empty());
  backend->outputStatus = 0;
  backend->outputUID = "speakers";
  backend->onDevicesChanged();
  settle();
  // The last line names no device that was replaced, since nothing was being recorded when
  // speakers came back.
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "tap: recording headset in place of speakers",
                       "tap: headset is gone; no output is left, the channel is silent",
                       "tap: recording speakers"}));
  kept.stop();
}

TEST(SystemAudioTapProbe, MakesAndDropsAPermissionCheckTap) {
  FakeBackend backend;
  SystemAudioTap::probePermission(backend);
  // Making the tap is the whole check: its format is not read and no device is built, and the tap
  // is dropped at once.
  EXPECT_EQ(backend.calls, (Calls{"own process", "create tap", "destroy tap 11"}));
  EXPECT_EQ(backend.taps.at(0).name, "Brimlow permission check");
  EXPECT_TRUE(backend.taps.at(0).isPrivate);

  // The plus signs turn the lambdas into plain function pointers of one type, which a braced list
  // in a range loop needs.
  for (auto arrange :
       {+[](FakeBackend& b) { b.tapStatus = -1; }, +[](FakeBackend& b) { b.tapToMake = 0; }}) {
    FakeBackend refusing;
    arrange(refusing);
    SystemAudioTap::probePermission(refusing);
    EXPECT_EQ(refusing.calls, (Calls{"own process", "create tap"}));
  }
  FakeBackend unknown;
  // Without the own process id the probe stops before asking for a tap, and it does not throw.
  unknown.ownProcessStatus = -1;
  SystemAudioTap::probePermission(unknown);
  EXPECT_EQ(unknown.calls, (Calls{"own process"}));
}

}  // namespace
}  // namespace brimlow
