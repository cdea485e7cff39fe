#include "BLCapture/Transcription/SpeakerEmbedder.h"

#include <fcntl.h>
#include <fftw3.h>
#include <onnxruntime_cxx_api.h>
#include <onnxruntime_session_options_config_keys.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <string>

namespace brimlow {
namespace {

constexpr size_t kTransformSize = 512;
constexpr size_t kSpectrumSize = kTransformSize / 2 + 1;
constexpr size_t kMinimumFrames = 50;
// ln of the single-precision epsilon: where a silent band's energy is clamped.
constexpr float kEnergyFloor = 1.1920929e-7f;
constexpr float kLogFloor = -15.942385f;

double mel(double hz) {
  return 1127.0 * std::log(1.0 + hz / 700.0);
}

struct MelFilter {
  size_t first = 0;  // first transform bin
  std::vector<float> weights;
};

// Built once, then only read: the window, the filters and the transform plan, which FFTW lets
// any thread execute on arrays of its own.
struct Tables {
  std::array<float, SpeakerEmbedder::kFrameLength> window{};
  std::array<MelFilter, SpeakerEmbedder::kMelBins> filters;
  fftwf_plan plan = nullptr;

  Tables() {
    for (size_t k = 0; k < window.size(); ++k) {
      window[k] = static_cast<float>(0.54 - 0.46 * std::cos(2 * M_PI * k / 399.0));
    }
    const double low = mel(20);
    const double step = (mel(8000) - low) / 81;
    for (size_t m = 0; m < filters.size(); ++m) {
      const double left = low + m * step, centre = left + step, right = centre + step;
      MelFilter& filter = filters[m];
      bool started = false;
      for (size_t b = 0; b < kTransformSize / 2; ++b) {
        const double at = mel(b * 31.25);
        const double weight =
            std::min((right - at) / (right - centre), (at - left) / (centre - left));
        if (weight > 0) {
          if (!started) filter.first = b;
          started = true;
          filter.weights.push_back(static_cast<float>(weight));
        } else if (started) {
          break;
        }
      }
    }
    // The planner itself is not thread-safe: whoever else plans in this process is kept apart.
    fftwf_make_planner_thread_safe();
    float* in = fftwf_alloc_real(kTransformSize);
    fftwf_complex* out = fftwf_alloc_complex(kSpectrumSize);
    if (in != nullptr && out != nullptr) {
      plan = fftwf_plan_dft_r2c_1d(kTransformSize, in, out, FFTW_ESTIMATE);
    }
    // The plan is only ever run on other arrays of the same alignment.
    fftwf_free(in);
    fftwf_free(out);
  }
};

const Tables& tables() {
  static const Tables* shared = new Tables();  // never destroyed: no exit-time teardown race
  return *shared;
}

template <typename T>
struct FftwBuffer {
  T* data;
  explicit FftwBuffer(T* allocated) : data(allocated) {}
  ~FftwBuffer() { fftwf_free(data); }
  FftwBuffer(const FftwBuffer&) = delete;
  FftwBuffer& operator=(const FftwBuffer&) = delete;
};

// The whole file, read through a descriptor that cannot block: a FIFO put in place of the
// model would otherwise hold the load (and whoever waits for it) for ever. A file larger than
// any model is turned away before a byte is read.
std::vector<char> readRegularFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0)
    throw std::runtime_error(path.string() + ": " + std::strerror(errno));
  if (!S_ISREG(info.st_mode)) throw std::runtime_error(path.string() + ": not a regular file");
  if (info.st_size > SpeakerEmbedder::kLargestModelBytes) {
    throw std::runtime_error(path.string() + ": larger than any model can be (" +
                             std::to_string(info.st_size) + " bytes)");
  }
  std::vector<char> bytes(static_cast<size_t>(info.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t got = ::read(fd, bytes.data() + done, bytes.size() - done);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::runtime_error(path.string() + ": " + std::strerror(errno));
    if (got == 0) break;
    done += static_cast<size_t>(got);
  }
  bytes.resize(done);
  return bytes;
}

// The element count of the output "embs" as the model declares it; absent when a dimension
// past the first is left open or the output is not a tensor.
std::optional<size_t> declaredLength(const Ort::Session& session) {
  Ort::AllocatorWithDefaultOptions allocator;
  for (size_t i = 0; i < session.GetOutputCount(); ++i) {
    if (std::string(session.GetOutputNameAllocated(i, allocator).get()) != "embs") continue;
    const Ort::TypeInfo type = session.GetOutputTypeInfo(i);
    if (type.GetONNXType() != ONNX_TYPE_TENSOR) return std::nullopt;
    const std::vector<int64_t> shape = type.GetTensorTypeAndShapeInfo().GetShape();
    size_t count = 1;
    for (size_t d = 0; d < shape.size(); ++d) {
      if (shape[d] < 0 && d == 0) continue;
      if (shape[d] < 0) return std::nullopt;
      count *= static_cast<size_t>(shape[d]);
    }
    return count;
  }
  return std::nullopt;
}

// Half a second of faint noise, the same every time: enough for one model run.
std::vector<float> probeNoise() {
  std::vector<float> noise(SpeakerEmbedder::kMinimumSamples);
  uint32_t state = 1;
  for (float& sample : noise) {
    state = state * 1664525u + 1013904223u;
    sample = (static_cast<float>(state >> 8) / 16777216.0f - 0.5f) * 0.02f;
  }
  return noise;
}

}  // namespace

struct SpeakerEmbedder::Runtime {
  Ort::Env env{ORT_LOGGING_LEVEL_WARNING, "speaker-embedder"};
  Ort::Session session{nullptr};
  Ort::MemoryInfo memory = Ort::MemoryInfo::CreateCpu(OrtArenaAllocator, OrtMemTypeDefault);
};

SpeakerEmbedder::SpeakerEmbedder(const std::filesystem::path& modelFile)
    : runtime_(std::make_unique<Runtime>()) {
  const std::vector<char> model = readRegularFile(modelFile);
  Ort::SessionOptions options;
  options.SetIntraOpNumThreads(2);
  // Loaded from memory: weights kept beside the model are still found where they lie.
  const std::string folder = std::filesystem::absolute(modelFile).parent_path().string();
  options.AddConfigEntry(kOrtSessionOptionsModelExternalInitializersFileFolderPath, folder.c_str());
  runtime_->session = Ort::Session(runtime_->env, model.data(), model.size(), options);
  outputLength_ = declaredLength(runtime_->session);
  if (!outputLength_) {
    if (std::optional<Embedding> probe = embed(probeNoise())) outputLength_ = probe->size();
  }
}

SpeakerEmbedder::~SpeakerEmbedder() = default;

std::vector<float> SpeakerEmbedder::fbank(std::span<const float> samples) {
  if (samples.size() < kFrameLength) return {};
  const size_t frames = (samples.size() - kFrameLength) / kFrameShift + 1;
  const Tables& t = tables();
  if (t.plan == nullptr) return {};
  FftwBuffer<float> frame(fftwf_alloc_real(kTransformSize));
  FftwBuffer<fftwf_complex> spectrum(fftwf_alloc_complex(kSpectrumSize));
  if (frame.data == nullptr || spectrum.data == nullptr) return {};
  std::array<float, kSpectrumSize> power{};

  std::vector<float> features(frames * kMelBins);
  for (size_t i = 0; i < frames; ++i) {
    const float* from = samples.data() + i * kFrameShift;
    float* x = frame.data;
    double sum = 0;
    for (size_t k = 0; k < kFrameLength; ++k) {
      x[k] = from[k] * 32768.0f;
      sum += x[k];
    }
    const float mean = static_cast<float>(sum / kFrameLength);
    for (size_t k = 0; k < kFrameLength; ++k) x[k] -= mean;
    // Backwards, so each step still sees the value before pre-emphasis.
    for (size_t k = kFrameLength - 1; k > 0; --k) x[k] -= 0.97f * x[k - 1];
    x[0] -= 0.97f * x[0];
    for (size_t k = 0; k < kFrameLength; ++k) x[k] *= t.window[k];
    std::fill(x + kFrameLength, x + kTransformSize, 0.0f);

    fftwf_execute_dft_r2c(t.plan, x, spectrum.data);
    for (size_t b = 0; b < kSpectrumSize; ++b) {
      power[b] =
          spectrum.data[b][0] * spectrum.data[b][0] + spectrum.data[b][1] * spectrum.data[b][1];
    }
    float* row = features.data() + i * kMelBins;
    for (size_t m = 0; m < kMelBins; ++m) {
      const MelFilter& filter = t.filters[m];
      float energy = 0;
      for (size_t w = 0; w < filter.weights.size(); ++w) {
        energy += power[filter.first + w] * filter.weights[w];
      }
      row[m] = energy <= kEnergyFloor ? kLogFloor : std::log(energy);
    }
  }

  for (size_t m = 0; m < kMelBins; ++m) {
    double sum = 0;
    for (size_t i = 0; i < frames; ++i) sum += features[i * kMelBins + m];
    const float mean = static_cast<float>(sum / frames);
    for (size_t i = 0; i < frames; ++i) features[i * kMelBins + m] -= mean;
  }
  return features;
}

std::optional<Embedding> SpeakerEmbedder::embed(std::span<const float> samples) const {
  std::vector<float> features = fbank(samples);
  if (features.size() < kMinimumFrames * kMelBins) return std::nullopt;
  try {
    const std::array<int64_t, 3> shape{1, static_cast<int64_t>(features.size() / kMelBins),
                                       static_cast<int64_t>(kMelBins)};
    Ort::Value input = Ort::Value::CreateTensor<float>(runtime_->memory, features.data(),
                                                       features.size(), shape.data(), shape.size());
    const char* inputNames[] = {"feats"};
    const char* outputNames[] = {"embs"};
    std::vector<Ort::Value> outputs =
        runtime_->session.Run(Ort::RunOptions{nullptr}, inputNames, &input, 1, outputNames, 1);
    if (outputs.size() != 1 || !outputs[0].IsTensor()) return std::nullopt;
    const auto info = outputs[0].GetTensorTypeAndShapeInfo();
    if (info.GetElementType() != ONNX_TENSOR_ELEMENT_DATA_TYPE_FLOAT) return std::nullopt;
    const size_t count = info.GetElementCount();
    if (count == 0) return Embedding{};
    const float* values = outputs[0].GetTensorData<float>();
    if (values == nullptr) return std::nullopt;
    // A value that is not finite would poison every centroid it is added to.
    if (!Embeddings::allFinite(std::span(values, count))) return std::nullopt;
    Embedding unit = Embeddings::normalize(std::span(values, count));
    if (!Embeddings::allFinite(unit)) return std::nullopt;
    return unit;
  } catch (...) {
    return std::nullopt;
  }
}

EmbedOperation SpeakerEmbedder::operation(std::shared_ptr<const SpeakerEmbedder> model) {
  return
      [model = std::move(model)](std::span<const float> samples) { return model->embed(samples); };
}

}  // namespace brimlow
