/*
 * Runs a VoiceProcessedMicrophone against a fake voice-processing unit that writes its setup and
 * teardown calls as strings into one list, so a test can compare a whole call order at once. The
 * fake factory owns that list, the scripted statuses and the captured input callback, and the unit
 * it makes only refers to them, so the record outlives the unit. A test makes a call fail by
 * entering its text in the script before starting, and plays the audio system's part by invoking
 * the captured callback itself.
 */
#include "BLCapture/Audio/VoiceProcessedMicrophone.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "BLCapture/Core/CaptureError.h"

namespace brimlow {
namespace {

using Calls = std::vector<std::string>;
using Scope = VoiceProcessingUnit::Scope;

const char* scopeName(Scope scope) {
  return scope == Scope::input ? "input" : scope == Scope::output ? "output" : "global";
}

// Statuses the fake unit answers with, by call name; absent means 0.
struct Script {
  // Keyed by the exact text that record() writes, such as "format output 1". A key that matches no
  // call changes nothing, and that call goes on answering 0.
  std::map<std::string, int32_t> statuses;
  // Smaller than the 8192 frames that the set-up test expects in the log, while a scripted 16384
  // is logged as it stands: the microphone takes the larger of the unit's answer and 8192.
  std::optional<uint32_t> maximumFrames = 4096;
  // Separate from the statuses because render() is not recorded and so has no call name to look
  // up.
  int32_t renderStatus = 0;

  int32_t status(const std::string& call) const {
    auto found = statuses.find(call);
    return found == statuses.end() ? 0 : found->second;
  }
};

class FakeUnit : public VoiceProcessingUnit {
 public:
  FakeUnit(Calls& calls, const Script& script, InputCallback& input)
      : calls_(calls), script_(script), input_(input) {}
  // Teardown is seen through the destructor: "dispose" is written when the microphone lets go of
  // the unit, so the list must still be alive then.
  ~FakeUnit() override { calls_.push_back("dispose"); }

  int32_t enableIO(Scope scope, uint32_t element, bool enabled) override {
    return record("enable " + std::string(scopeName(scope)) + " " + std::to_string(element) +
                  (enabled ? " on" : " off"));
  }
  int32_t setCurrentDevice(uint32_t device) override {
    return record("device " + std::to_string(device));
  }
  int32_t setStreamFormat(Scope scope, uint32_t element, const StreamDescription& format) override {
    // Both format calls pass through here, so the two sides of the unit must be given the same
    // client format. A mismatch fails the test but not the call, whose status still comes from the
    // script.
    EXPECT_EQ(format.sampleRate, 48000);
    EXPECT_EQ(format.formatFlags, 0x29u);
    EXPECT_EQ(format.bytesPerFrame, 4u);
    EXPECT_EQ(format.channelsPerFrame, 1u);
    return record("format " + std::string(scopeName(scope)) + " " + std::to_string(element));
  }
  int32_t setAutomaticGainControl(bool enabled) override {
    return record(enabled ? "agc on" : "agc off");
  }
  int32_t setOtherAudioDucking(bool advanced, DuckingLevel level) override {
    EXPECT_FALSE(advanced);
    EXPECT_EQ(level, DuckingLevel::min);
    return record("ducking");
  }
  std::optional<uint32_t> maximumFramesPerSlice() override {
    calls_.push_back("max frames");
    return script_.maximumFrames;
  }
  int32_t setInputCallback(InputCallback callback) override {
    // Stored in the factory's slot, where a test can call it as unit->input, even when the script
    // makes this call answer with a failure.
    input_ = std::move(callback);
    return record("input callback");
  }
  int32_t setRenderCallback(RenderCallback callback) override {
    // The render callback is tried on the spot with one channel of eight ones and must leave eight
    // zeros: the microphone plays nothing through the unit's output. It therefore has to work
    // before initialize and start.
    std::vector<float> played(8, 1.0f);
    std::span<float> channel(played);
    callback(std::span<std::span<float>>(&channel, 1));
    EXPECT_EQ(played, std::vector<float>(8, 0.0f));
    return record("render callback");
  }
  int32_t initialize() override { return record("initialize"); }
  void uninitialize() override { calls_.push_back("uninitialize"); }
  int32_t start() override { return record("start"); }
  void stop() override { calls_.push_back("stop"); }
  int32_t render(uint32_t*, const AudioTime&, uint32_t bus, uint32_t frames,
                 std::span<float> into) override {
    EXPECT_EQ(bus, 1u);
    EXPECT_EQ(into.size(), frames);
    // A ramp of 0, 1, 2, 3 lets a test recognise the samples handed on. It is written even when
    // the status is a failure, so a failed render that was passed on by mistake would show up as a
    // buffer.
    for (uint32_t i = 0; i < frames; ++i) into[i] = float(i);
    return script_.renderStatus;
  }

 private:
  // Records before looking up the status, so a call that fails is in the list too and the failure
  // test can find its place.
  int32_t record(const std::string& call) {
    calls_.push_back(call);
    return script_.status(call);
  }

  Calls& calls_;
  const Script& script_;
  InputCallback& input_;
};

class FakeVoiceProcessing : public VoiceProcessing {
 public:
  bool present = true;
  int32_t instanceStatus = 0;
  Script script;
  Calls calls;
  VoiceProcessingUnit::InputCallback input;

  bool exists() override { return present; }
  int32_t newInstance(std::unique_ptr<VoiceProcessingUnit>* unit) override {
    calls.push_back("new");
    // A refused instance leaves the pointer unset. "new" is still recorded, but with no unit there
    // is nothing to dispose of.
    if (instanceStatus == 0) *unit = std::make_unique<FakeUnit>(calls, script, input);
    return instanceStatus;
  }
};

// The full set-up for device 9. It is compared as a whole, so a call that is added, dropped or
// moved fails the test: IO is enabled before the device and formats are set, both callbacks are in
// place before initialize, and start comes last.
const Calls kSetUp = {"new",
                      "enable input 1 on",
                      "enable output 0 on",
                      "device 9",
                      "format output 1",
                      "format input 0",
                      "agc off",
                      "ducking",
                      "max frames",
                      "input callback",
                      "render callback",
                      "initialize",
                      "start"};
const Calls kTearDown = {"stop", "uninitialize", "dispose"};

class VoiceProcessedMicrophoneTest : public ::testing::Test {
 protected:
  VoiceProcessedMicrophoneTest() {
    VoiceProcessedMicrophone::log.set([this](const std::string& line) { lines.push_back(line); });
  }
  ~VoiceProcessedMicrophoneTest() override {
    // The log is shared by the whole class and its handler holds this fixture's pointer, so it
    // must be replaced before the fixture goes, or a later line would be written into a destroyed
    // vector.
    VoiceProcessedMicrophone::log.set([](const std::string&) {});
  }

  std::unique_ptr<VoiceProcessedMicrophone> make(std::optional<uint32_t> deviceID) {
    auto owned = std::make_unique<FakeVoiceProcessing>();
    // Taken before the move: the microphone owns the fake from then on, so this pointer must not
    // be used once that microphone is gone.
    unit = owned.get();
    return std::make_unique<VoiceProcessedMicrophone>(deviceID, std::move(owned));
  }

  AudioSource::OnSamples collect() {
    return [this](std::span<const float> samples, uint64_t hostTime) {
      // Copies the samples, since the span is only a view of memory the callback does not own.
      buffers.emplace_back(samples.begin(), samples.end());
      hostTimes.push_back(hostTime);
    };
  }

  FakeVoiceProcessing* unit = nullptr;
  std::vector<std::string> lines;
  std::vector<std::vector<float>> buffers;
  std::vector<uint64_t> hostTimes;
};

TEST(VoiceProcessedMicrophoneOnLinux, RefusesForWantOfVoiceProcessing) {
  // Built without a fake, so the constructor's own choice of voice processing is tested, and the
  // start must throw rather than return.
  VoiceProcessedMicrophone mic(std::nullopt);
  try {
    mic.start([](std::span<const float>, uint64_t) {});
    FAIL() << "started";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error, CaptureError::audio("The microphone could not start (no voice processing)."));
  }
}

TEST_F(VoiceProcessedMicrophoneTest, SetsTheUnitUpInOrderStartsOnceAndTearsDown) {
  auto mic = make(9);
  mic->start(collect());
  // A second start while running must add no calls and no second log line.
  mic->start(collect());
  EXPECT_EQ(unit->calls, kSetUp);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "mic: the system's voice processing on device 9; client 48000 Hz mono Float32; "
                "AGC off yes; ducking at its minimum yes; slice up to 8192 frames"}));
  unit->calls.clear();
  mic->stop();
  mic->stop();
  EXPECT_EQ(unit->calls, kTearDown);

  unit->calls.clear();
  // The stopped microphone can start again and goes through the whole set-up, beginning with a new
  // unit, as the old one was disposed of.
  mic->start(collect());
  EXPECT_EQ(unit->calls, kSetUp);
}

TEST_F(VoiceProcessedMicrophoneTest, TheDefaultDeviceAndARefusedAGCStillStart) {
  auto mic = make(std::nullopt);
  // Refusals of gain control and ducking are not fatal: the start goes on and the statuses appear
  // in the log line as "no (-50)" and "no (-51)".
  unit->script.statuses["agc off"] = -50;
  unit->script.statuses["ducking"] = -51;
  unit->script.maximumFrames = 16384;
  mic->start(collect());
  EXPECT_EQ(std::count(unit->calls.begin(), unit->calls.end(), "device 9"), 0);
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "mic: the system's voice processing on the default device; client 48000 Hz "
                       "mono Float32; AGC off no (-50); ducking at its minimum no (-51); slice "
                       "up to 16384 frames"}));
}

TEST_F(VoiceProcessedMicrophoneTest, EveryFailureTearsDownAndSaysWhy) {
  struct Case {
    std::string failing;
    std::string error;
  };
  // Gain control and ducking are absent because the start survives their refusal. Only the device
  // has a sentence of its own.
  const std::vector<Case> cases = {
      {"enable input 1 on", "The microphone could not start (-1)."},
      {"enable output 0 on", "The microphone could not start (-1)."},
      {"device 9", "That microphone could not be opened (-1)."},
      {"format output 1", "The microphone could not start (-1)."},
      {"format input 0", "The microphone could not start (-1)."},
      {"input callback", "The microphone could not start (-1)."},
      {"render callback", "The microphone could not start (-1)."},
      {"initialize", "The microphone could not start (-1)."},
      {"start", "The microphone could not start (-1)."},
  };
  for (const Case& test : cases) {
    auto mic = make(9);
    unit->script.statuses[test.failing] = -1;
    try {
      mic->start(collect());
      ADD_FAILURE() << test.failing << ": started";
    } catch (const CaptureError& error) {
      EXPECT_EQ(error, CaptureError::audio(test.error)) << test.failing;
    }
    auto failedAt = std::find(unit->calls.begin(), unit->calls.end(), test.failing);
    // Must hold before the next line, which steps one past the found call and would otherwise run
    // beyond the end of the list.
    ASSERT_NE(failedAt, unit->calls.end());
    // The teardown is the same three calls wherever the set-up broke off, even when the unit was
    // never initialized or started.
    EXPECT_EQ(Calls(failedAt + 1, unit->calls.end()), kTearDown) << test.failing;
    // Nothing runs, so stop does nothing.
    unit->calls.clear();
    mic->stop();
    EXPECT_TRUE(unit->calls.empty()) << test.failing;
  }
}

TEST_F(VoiceProcessedMicrophoneTest, AnInstanceThatCannotBeMadeSaysItsStatus) {
  auto mic = make(std::nullopt);
  unit->instanceStatus = -108;
  EXPECT_THROW(
      {
        try {
          mic->start(collect());
        } catch (const CaptureError& error) {
          EXPECT_EQ(error.description(), "The microphone could not start (-108).");
          // Thrown again so that EXPECT_THROW sees it: the inner check covers the wording, the
          // outer one that the start failed at all.
          throw;
        }
      },
      CaptureError);
}

TEST_F(VoiceProcessedMicrophoneTest, SlicesAreRenderedAndHandedOnUnlessTooLarge) {
  auto mic = make(std::nullopt);
  mic->start(collect());
  uint32_t flags = 0;
  EXPECT_EQ(unit->input(&flags, AudioTime::at(500), 4), 0);
  // An empty slice is still handed on, as an empty buffer, and a time without a host time arrives
  // as 0.
  EXPECT_EQ(unit->input(&flags, AudioTime{}, 0), 0);
  // One frame over the 8192 limit: the slice is dropped, yet the callback answers 0 rather than an
  // error.
  EXPECT_EQ(unit->input(&flags, AudioTime::at(1), 8193), 0);
  unit->script.renderStatus = -10863;
  // A failed render hands its status back to the caller and delivers no buffer, so only two of the
  // four calls reach collect().
  EXPECT_EQ(unit->input(&flags, AudioTime::at(2), 4), -10863);

  ASSERT_EQ(buffers.size(), 2u);
  EXPECT_EQ(buffers[0], (std::vector<float>{0, 1, 2, 3}));
  EXPECT_TRUE(buffers[1].empty());
  EXPECT_EQ(hostTimes, (std::vector<uint64_t>{500, 0}));
}

}  // namespace
}  // namespace brimlow
