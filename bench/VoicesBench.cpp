// Cost of one speaker embedding of a 1.5 s window of 16 kHz speech (what a line or a voice
// turn costs the labeller): the log-mel features alone (target: at most 1 ms), and the whole
// embedding through the test speaker model that tests/Support/speaker_models.py
// writes (features, one model run, normalising). Run pinned to one core, e.g.
//   taskset -c 2 build/bench/brimlow_bench --benchmark_filter=Speaker
// The test model is tiny: a real speaker network adds its own run time on top.
#include <cstdlib>
#include <fstream>
#include <memory>
#include <vector>

#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "bench/AudioBench.h"

namespace brimlow {
namespace {

constexpr size_t kWindow = 24000;  // 1.5 s at 16 kHz

std::vector<float> window() {
  std::vector<float> samples = bench::speechLike(kWindow * 3);
  std::vector<float> down(kWindow);
  for (size_t i = 0; i < kWindow; ++i) down[i] = samples[3 * i];
  return down;
}

// Written to a temporary folder with Debian's python3-onnx; null when that cannot be done.
std::shared_ptr<const SpeakerEmbedder> testModel() {
  const auto folder = std::filesystem::temp_directory_path() / "brimlow-voices-bench";
  std::filesystem::create_directories(folder);
  const std::vector<float> centre(SpeakerEmbedder::melBins, 0.0f);
  std::ofstream(folder / "centre.f32", std::ios::binary)
      .write(reinterpret_cast<const char*>(centre.data()),
             static_cast<std::streamsize>(centre.size() * sizeof(float)));
  const std::string command = "/usr/bin/python3 " BRIMLOW_SOURCE_DIR
                              "/tests/Support/speaker_models.py voice " +
                              (folder / "model.onnx").string() + " " +
                              (folder / "centre.f32").string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return nullptr;
  try {
    return std::make_shared<const SpeakerEmbedder>(folder / "model.onnx");
  } catch (...) {
    return nullptr;
  }
}

void BM_SpeakerFeatures(benchmark::State& state) {
  const std::vector<float> samples = window();
  for (auto _ : state) benchmark::DoNotOptimize(SpeakerEmbedder::fbank(samples));
}
BENCHMARK(BM_SpeakerFeatures)->Unit(benchmark::kMicrosecond);

void BM_SpeakerEmbedding(benchmark::State& state) {
  static const std::shared_ptr<const SpeakerEmbedder> model = testModel();
  if (!model) return state.SkipWithError("no test speaker model (python3-onnx)");
  const std::vector<float> samples = window();
  for (auto _ : state) benchmark::DoNotOptimize(model->embed(samples));
}
BENCHMARK(BM_SpeakerEmbedding)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brimlow
