// The detector over ONNX Runtime: the real Silero model from the build's bundle, stand-in
// models written at test time, and how the shared detector is made.
#include "BLCapture/Audio/SpeechDetector.h"

#include <gtest/gtest.h>
#include <onnxruntime_cxx_api.h>

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <latch>
#include <thread>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/ResourceBundle.h"
#include "Support/BuildBundle.h"
#include "Support/SpeechFixtures.h"

namespace brimlow {
namespace {

// Gives one probability per 20 ms frame of 960 samples, so index n belongs to the audio at n ×
// 960. A shorter rest at the end is not processed. The stream keeps its state, so callers take a
// new one for each recording.
std::vector<float> probabilities(SpeechDetector::Stream& stream, std::span<const float> audio) {
  std::vector<float> result;
  for (size_t at = 0; at + 960 <= audio.size(); at += 960) {
    result.push_back(stream.process(audio.subspan(at, 960)));
  }
  return result;
}

// The frame must not be empty, since the sum is divided by its size.
float rms(std::span<const float> frame) {
  double sum = 0;
  for (float s : frame) sum += double{s} * s;
  return static_cast<float>(std::sqrt(sum / static_cast<double>(frame.size())));
}

class SileroSpeechDetector : public ::testing::Test {
 protected:
  void SetUp() override {
    // The detector is borrowed from the shared instance and never deleted here. A null one fails
    // in the set-up, which keeps the test body from running.
    detector = SpeechDetector::shared();
    ASSERT_NE(detector, nullptr) << "no model in " << fixtures::buildBundleDirectory();
  }
  SpeechDetector* detector = nullptr;
};

TEST_F(SileroSpeechDetector, SpeechScoresAboveOneHalf) {
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "flite, espeak-ng or sox missing";
  const fixtures::Speech voices[] = {
      fixtures::flite("The quarterly numbers look better than we expected this time."),
      fixtures::flite("Could you send me the slides after the call?", "awb"),
      fixtures::espeakMale("Sorry, could you repeat that last part for me?"),
      fixtures::espeakFemale("I missed what you said about the support team."),
  };
  for (const auto& voice : voices) {
    const std::vector<float> audio = fixtures::speechSamples(voice);
    SpeechDetector::Stream stream(*detector);
    const std::vector<float> p = probabilities(stream, audio);
    // Judged on the frames that carry speech energy; the answer lags a frame by up to 32 ms.
    size_t speech = 0, above = 0;
    // Each answer is compared with the audio two frames, or 40 ms, earlier, which covers the lag;
    // hence the start at 2.
    for (size_t frame = 2; frame < p.size(); ++frame) {
      if (rms(std::span(audio).subspan((frame - 2) * 960, 960)) < 0.02f) continue;
      ++speech;
      if (p[frame] > 0.5f) ++above;
    }
    // Enough loud frames are required first, both for a meaningful share and to keep the division
    // below from having a zero divisor.
    ASSERT_GT(speech, 20u) << voice.voice;
    EXPECT_GE(static_cast<double>(above) / static_cast<double>(speech), 0.75) << voice.voice;
  }
}

TEST_F(SileroSpeechDetector, SilenceAndFaintNoiseScoreBelowOneTenth) {
  std::vector<float> noise(48000 * 3);
  // The fixed seed gives the same noise on each run. Unsigned overflow wraps by definition, and
  // bits 16 to 30 are scaled to stay within ±0.001.
  unsigned seed = 3;
  for (auto& s : noise) {
    seed = seed * 1103515245 + 12345;
    s = (static_cast<float>((seed >> 16) & 0x7fff) / 32768.0f - 0.5f) * 0.002f;
  }
  for (const auto& audio : {std::vector<float>(48000 * 3, 0.0f), noise}) {
    SpeechDetector::Stream stream(*detector);
    for (float p : probabilities(stream, audio)) ASSERT_LT(p, 0.1f);
  }
}

TEST_F(SileroSpeechDetector, TwoStreamsRunAtOnceAsEachWouldAlone) {
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "flite, espeak-ng or sox missing";
  const std::vector<float> audio[] = {
      fixtures::speechSamples(fixtures::flite("Let us start with the budget for next year.")),
      fixtures::speechSamples(fixtures::espeakFemale("I think we should talk about hiring.")),
  };
  // The baseline is taken one stream after the other, before the threads start.
  std::vector<float> alone[2];
  for (int i = 0; i < 2; ++i) {
    SpeechDetector::Stream stream(*detector);
    alone[i] = probabilities(stream, audio[i]);
  }
  std::vector<float> together[2];
  std::latch start(2);
  // The detector is shared, but each thread has its own stream and writes only its own result, so
  // the test needs no lock of its own.
  auto channel = [&](int i) {
    SpeechDetector::Stream stream(*detector);
    // Both threads wait here until the other has its stream ready, so that their runs overlap.
    start.arrive_and_wait();
    together[i] = probabilities(stream, audio[i]);
  };
  std::thread first(channel, 0), second(channel, 1);
  first.join();
  second.join();
  // Compared without tolerance: any state leaking from one stream to the other could shift a
  // probability.
  EXPECT_EQ(together[0], alone[0]);
  EXPECT_EQ(together[1], alone[1]);
}

// A model with the detector's interface: "output" is the largest input sample, "stateN" the
// state repeated `stateCopies` times (so 256 floats only for 1).
std::string standInModel(int stateCopies) {
  // Joining the state to itself along the first axis sets the size: one copy gives 2 × 1 × 128 =
  // 256 floats, two give 4 × 1 × 128 = 512.
  static const char* script = R"(
import sys
import onnx
from onnx import helper, TensorProto
path, copies = sys.argv[1], int(sys.argv[2])
inputs = [helper.make_tensor_value_info('input', TensorProto.FLOAT, [1, 'n']),
          helper.make_tensor_value_info('state', TensorProto.FLOAT, [2, 1, 128]),
          helper.make_tensor_value_info('sr', TensorProto.INT64, [])]
outputs = [helper.make_tensor_value_info('output', TensorProto.FLOAT, [1, 1]),
           helper.make_tensor_value_info('stateN', TensorProto.FLOAT, [2 * copies, 1, 128])]
nodes = [helper.make_node('ReduceMax', ['input'], ['output'], axes=[1], keepdims=1),
         helper.make_node('Concat', ['state'] * copies, ['stateN'], axis=0)]
model = helper.make_model(helper.make_graph(nodes, 'stand-in', inputs, outputs),
                          opset_imports=[helper.make_opsetid('', 13)])
model.ir_version = 8
onnx.save(model, path)
)";
  const auto dir = fixtures::fixtureDirectory();
  const std::string scriptPath = (dir / "stand-in-model.py").string();
  // The temporary stream closes at the end of this statement, so the script is fully written
  // before Python reads it.
  std::ofstream(scriptPath) << script;
  const std::string model = (dir / ("stand-in-" + std::to_string(stateCopies) + ".onnx")).string();
  const std::string command = "/usr/bin/python3 '" + scriptPath + "' '" + model + "' " +
                              std::to_string(stateCopies) + " >/dev/null 2>&1";
  // An empty path tells the caller that the model could not be made, for instance without Python's
  // onnx module, and the test is then skipped.
  return std::system(command.c_str()) == 0 ? model : std::string();
}

TEST(SpeechDetectorModel, ANextStateOfAnyOtherSizeIsAFailedRun) {
  const std::string good = standInModel(1);
  const std::string bad = standInModel(2);
  if (good.empty() || bad.empty()) GTEST_SKIP() << "python3-onnx is missing";

  auto detector = SpeechDetector::load(good);
  std::vector<float> input(576, 0.0f);
  // The single non-zero sample is the maximum, so the probability must be 0.75, and the one-copy
  // model hands the state back unchanged.
  input[100] = 0.75f;
  const std::vector<float> state(256, 0.5f);
  const SpeechDetector::Output output = detector->run(input, state);
  EXPECT_EQ(output.probability, 0.75f);
  EXPECT_EQ(output.state, state);

  // Loading accepts this model; the wrong state size only comes to light in a run.
  auto malformed = SpeechDetector::load(bad);
  try {
    malformed->run(input, state);
    FAIL() << "a 512-float state was taken";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error, CaptureError::audio("The speech model gave no answer."));
  }
  SpeechDetector::Stream stream(*malformed);
  // 1920 samples complete one window. Its maximum would be 0.5, but the run fails, and the stream
  // swallows the error and stays at its initial 0.
  EXPECT_EQ(stream.process(std::vector<float>(960 * 2, 0.5f)), 0.0f);
}

TEST(SpeechDetectorModel, AnUnreadableModelFailsWithTheRuntimesError) {
  const auto junk = fixtures::fixtureDirectory() / "junk.onnx";
  std::ofstream(junk) << "this is not a model";
  // The file exists but cannot be parsed, so the runtime's own exception comes through instead of
  // a CaptureError.
  EXPECT_THROW(SpeechDetector::load(junk), Ort::Exception);
}

TEST(SpeechDetectorModel, AMissingModelIsReportedAndNeverRetried) {
  const auto empty = fixtures::fixtureDirectory() / "empty.bundle";
  std::filesystem::create_directories(empty);
  // The destructor puts the build's bundle back however the test ends, so later tests do not look
  // for their model in the empty one.
  struct BuildBundleAfterwards {
    ~BuildBundleAfterwards() { fixtures::useBuildBundle(); }
  } restore;
  ResourceBundle::setModuleOverride(empty);
  try {
    SpeechDetector::load();
    ADD_FAILURE() << "loaded a model from an empty bundle";
  } catch (const CaptureError& error) {
    EXPECT_EQ(error, CaptureError::audio("The speech model is missing from the app."));
  }

  // These are static because the log handler is not removed at the end of the test and may still
  // be called afterwards. The lock is needed as the loader can log from any of the threads below.
  static std::vector<std::string> lines;
  static std::mutex linesLock;
  SpeechDetector::log.set([](const std::string& line) {
    std::lock_guard guard(linesLock);
    lines.push_back(line);
  });
  std::atomic<int> loads{0};
  // The loader counts its calls and throws while the empty bundle is in place; the wrapper has to
  // turn that into a null answer.
  SpeechDetectorOnce once([&] {
    ++loads;
    return SpeechDetector::load();
  });
  std::vector<std::thread> askers;
  // Four threads ask at once, so the first load is contended: each must get null, and none may
  // start a second load.
  for (int i = 0; i < 4; ++i) askers.emplace_back([&] { EXPECT_EQ(once.get(), nullptr); });
  for (auto& asker : askers) asker.join();
  fixtures::useBuildBundle();  // the model is back, yet the answer stays
  EXPECT_EQ(once.get(), nullptr);
  EXPECT_EQ(loads, 1);
  std::lock_guard guard(linesLock);
  // Five requests leave a single line, so the failure is reported when the load fails and not each
  // time the answer is asked for.
  EXPECT_EQ(lines,
            std::vector<std::string>{"speech detector: The speech model is missing from the app."});
}

}  // namespace
}  // namespace brimlow
