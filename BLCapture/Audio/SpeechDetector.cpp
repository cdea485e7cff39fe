/*
 * Turns 48 kHz audio into a speech probability by running an ONNX model over 512-sample windows at
 * 16 kHz. A Stream averages the samples down, queues them, and for each full window hands run()
 * the preceding context, the window and its recurrent state, then keeps the returned state for the
 * next window. Audio and state live in the Stream, so several streams can share the detector that
 * shared() loads once.
 */
#include "BLCapture/Audio/SpeechDetector.h"

#include <onnxruntime_cxx_api.h>

#include <array>
#include <atomic>
#include <mutex>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/ResourceBundle.h"

namespace brimlow {

LogHook SpeechDetector::log;

namespace {

// Tries to have the model write straight into the Output; the first runtime error switches the
// detector, for all its streams, to tensors the runtime allocates. The failed window is run again
// that way in the same call, which works because its inputs were not changed.
class OnnxSpeechDetector final : public SpeechDetector {
 public:
  explicit OnnxSpeechDetector(const std::filesystem::path& modelFile)
      : env_(ORT_LOGGING_LEVEL_WARNING, "speech-detector"),
        session_(env_, modelFile.c_str(), options()) {}

  Output run(std::span<const float> input, std::span<const float> state) override {
    if (answersInPlace_) {
      try {
        return runInPlace(input, state);
      } catch (const Ort::Exception&) {
        // Answers not shaped as the model should give them: from now on the runtime's own
        // tensors, whose answer read() checks.
        answersInPlace_ = false;
      }
    }
    return runChecked(input, state);
  }

 private:
  static constexpr std::array<int64_t, 3> kStateShape{2, 1, 128};
  static constexpr const char* kInputNames[] = {"input", "state", "sr"};
  static constexpr const char* kOutputNames[] = {"output", "stateN"};

  // The runtime only reads the inputs and writes straight into the answer's storage: a window
  // costs no copies and no tensors of the runtime's own.
  Output runInPlace(std::span<const float> input, std::span<const float> state) {
    int64_t rate = kSampleRate;
    auto inputs = inputTensors(input, state, rate);
    Output output;
    // Must be sized before the tensors are made: they point into this storage, and a later resize
    // could move it.
    output.state.resize(kStateSize);
    const std::array<int64_t, 2> probabilityShape{1, 1};
    std::array<Ort::Value, 2> outputs{
        floatTensor(std::span(&output.probability, 1), probabilityShape),
        floatTensor(output.state, kStateShape)};
    session_.Run(Ort::RunOptions{nullptr}, kInputNames, inputs.data(), inputs.size(), kOutputNames,
                 outputs.data(), outputs.size());
    return output;
  }

  Output runChecked(std::span<const float> input, std::span<const float> state) {
    int64_t rate = kSampleRate;
    auto inputs = inputTensors(input, state, rate);
    auto outputs = session_.Run(Ort::RunOptions{nullptr}, kInputNames, inputs.data(), inputs.size(),
                                kOutputNames, std::size(kOutputNames));
    return read(outputs);
  }

  // The tensors only wrap the caller's memory, so `input`, `state` and `rate` must outlive the Run
  // call. That is why the rate comes in by reference to a local of the caller.
  std::array<Ort::Value, 3> inputTensors(std::span<const float> input, std::span<const float> state,
                                         int64_t& rate) {
    const std::array<int64_t, 2> inputShape{1, static_cast<int64_t>(input.size())};
    // No dimensions for the rate: the model gets it as a scalar, not as a list of one.
    return {floatTensor(input, inputShape), floatTensor(state, kStateShape),
            Ort::Value::CreateTensor<int64_t>(memory_, &rate, 1, nullptr, 0)};
  }

  // The runtime copies the shape; it never writes an input.
  template <size_t Rank>
  Ort::Value floatTensor(std::span<const float> values, const std::array<int64_t, Rank>& shape) {
    return Ort::Value::CreateTensor<float>(memory_, const_cast<float*>(values.data()),
                                           values.size(), shape.data(), shape.size());
  }

  static Ort::SessionOptions options() {
    Ort::SessionOptions options;
    options.SetIntraOpNumThreads(1);
    return options;
  }

  // A next state of any other size would corrupt the following windows: counts as no answer.
  static Output read(std::vector<Ort::Value>& outputs) {
    if (outputs.size() != 2 || !isFloatTensor(outputs[0]) || !isFloatTensor(outputs[1]) ||
        outputs[1].GetTensorTypeAndShapeInfo().GetElementCount() != kStateSize) {
      throw CaptureError::audio("The speech model gave no answer.");
    }
    Output output;
    // An empty probability tensor is let through and leaves the default of 0.
    if (outputs[0].GetTensorTypeAndShapeInfo().GetElementCount() > 0) {
      output.probability = outputs[0].GetTensorData<float>()[0];
    }
    const float* next = outputs[1].GetTensorData<float>();
    // Copied, because the runtime's tensors are released when runChecked() returns.
    output.state.assign(next, next + kStateSize);
    return output;
  }

  // The tensor test comes first, since element type and shape can be asked only of a tensor.
  static bool isFloatTensor(const Ort::Value& value) {
    return value.IsTensor() && value.GetTensorTypeAndShapeInfo().GetElementType() ==
                                   ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT;
  }

  // Must stay declared before session_, which is built from it and has to be destroyed first.
  Ort::Env env_;
  Ort::Session session_;
  Ort::MemoryInfo memory_ = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
  // Only goes from true to false, so a thread that still reads true just makes one more attempt in
  // place.
  std::atomic<bool> answersInPlace_ = true;
};

}  // namespace

SpeechDetector* SpeechDetector::shared() {
  // Kept for the process's life: never destroyed, so no exit-time teardown races the runtime.
  static auto* once = new SpeechDetectorOnce([] { return load(); });
  return once->get();
}

std::unique_ptr<SpeechDetector> SpeechDetector::load() {
  const auto model = ResourceBundle::resource("silero_vad", "onnx");
  if (!model) throw CaptureError::audio("The speech model is missing from the app.");
  return load(*model);
}

std::unique_ptr<SpeechDetector> SpeechDetector::load(const std::filesystem::path& modelFile) {
  return std::make_unique<OnnxSpeechDetector>(modelFile);
}

// Zeros stand in for the state and the 64 samples before the first window.
SpeechDetector::Stream::Stream(SpeechDetector& detector)
    : detector_(detector), state_(kStateSize, 0.0f), context_(kContextSize, 0.0f) {
  // Fewer than 512 samples remain between calls, so a call adding up to 1024 (3072 at 48 kHz)
  // needs no reallocation.
  pending_.reserve(kWindowSize + 1024);
  input_.reserve(kContextSize + kWindowSize);
}

float SpeechDetector::Stream::process(std::span<const float> samples) {
  // A plain three-sample mean; leftover samples of a call are dropped, not carried.
  for (size_t i = 0; i + 2 < samples.size(); i += 3) {
    pending_.push_back((samples[i] + samples[i + 1] + samples[i + 2]) / 3.0f);
  }
  while (pending_.size() >= kWindowSize) runWindow();
  // With 960-sample calls, pending_ ends at 320, 128, 448, 256, 64, 384, 192, 0 and then repeats;
  // calls that complete no window return the earlier answer.
  return probability_;
}

void SpeechDetector::Stream::runWindow() {
  // The model's input is 64 context samples followed by 512 new ones, 576 in all.
  input_.assign(context_.begin(), context_.end());
  input_.insert(input_.end(), pending_.begin(), pending_.begin() + kWindowSize);
  try {
    Output output = detector_.run(input_, state_);
    // Probability and state change together or not at all; a state of the wrong size is treated
    // like a failed run.
    if (output.state.size() == kStateSize) {
      probability_ = output.probability;
      state_ = std::move(output.state);
    }
  } catch (...) {
    // The gate goes on with the previous answer; the next window still follows this one.
  }
  // Done after a failed run as well: the context must stay the audio just before the next window,
  // and process() loops until pending_ falls below one window.
  context_.assign(input_.end() - kContextSize, input_.end());
  pending_.erase(pending_.begin(), pending_.begin() + kWindowSize);
}

SpeechDetectorOnce::SpeechDetectorOnce(Loader loader) : loader_(std::move(loader)) {}

SpeechDetector* SpeechDetectorOnce::get() {
  std::call_once(once_, [this] {
    // The exceptions must be caught inside the call_once body: one that escaped would leave the
    // flag unset, and the next get() would load again. Caught here, a failure leaves detector_
    // null for good.
    try {
      detector_ = loader_();
    } catch (const std::exception& error) {
      SpeechDetector::log(std::string("speech detector: ") + error.what());
    } catch (...) {
      SpeechDetector::log("speech detector: the model could not be loaded");
    }
  });
  return detector_.get();
}

}  // namespace brimlow
