// Proves ONNX Runtime links and runs the voice-activity model from the bundle.
#include <onnxruntime_cxx_api.h>

#include <array>
#include <cstdint>
#include <gtest/gtest.h>
#include <vector>

TEST(OnnxRuntimeSmoke, RunsOneSileroWindow) {
  Ort::Env env(ORT_LOGGING_LEVEL_WARNING, "smoke");
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(1);
  Ort::Session session(env, BRIMLOW_BUNDLE_DIR "/silero_vad.onnx", options);

  auto memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  std::vector<float> input(576, 0.0f);
  std::vector<float> state(256, 0.0f);
  int64_t rate = 16000;
  std::array<int64_t, 2> inputShape{1, 576};
  std::array<int64_t, 3> stateShape{2, 1, 128};
  // The tensors use the caller's memory without copying it, so input, state and rate must live
  // until Run returns. The state's shape of 2 by 1 by 128 accounts for its 256 values, and the
  // rate has no dimensions, which makes it a scalar.
  std::array<Ort::Value, 3> inputs{
      Ort::Value::CreateTensor<float>(memory, input.data(), input.size(), inputShape.data(), 2),
      Ort::Value::CreateTensor<float>(memory, state.data(), state.size(), stateShape.data(), 3),
      Ort::Value::CreateTensor<int64_t>(memory, &rate, 1, nullptr, 0)};
  // Names and tensors are paired by position, so this order must match that of the inputs.
  const char* inputNames[] = {"input", "state", "sr"};
  const char* outputNames[] = {"output", "stateN"};

  auto outputs = session.Run(Ort::RunOptions{nullptr}, inputNames, inputs.data(), 3, outputNames, 2);

  ASSERT_EQ(outputs.size(), 2u);
  float probability = outputs[0].GetTensorData<float>()[0];
  EXPECT_GE(probability, 0.0f);
  // The input is all zeros, which is silence, so the score must stay low.
  EXPECT_LT(probability, 0.1f);
  // The returned state is as large as the one passed in.
  EXPECT_EQ(outputs[1].GetTensorTypeAndShapeInfo().GetElementCount(), 256u);
}
