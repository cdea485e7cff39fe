// Cost of one speaker embedding of a 1.5 s window of 16 kHz speech (what a line or a voice
// turn costs the labeller): the log-mel features alone (target: at most 1 ms), and the whole
// embedding through the test speaker model that tests/Support/speaker_models.py
// writes (features, one model run, normalising). Run pinned to one core, e.g.
//   taskset -c 2 build/bench/brimlow_bench --benchmark_filter=Speaker
// The test model is tiny: a real speaker network adds its own run time on top.
#include <memory>
#include <vector>

#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "bench/AudioBench.h"
#include "bench/VoiceBench.h"

namespace brimlow {
namespace {

constexpr size_t kWindow = 24000;  // 1.5 s at 16 kHz

std::vector<float> window() {
  std::vector<float> samples = bench::speechLike(kWindow * 3);
  std::vector<float> down(kWindow);
  for (size_t i = 0; i < kWindow; ++i) down[i] = samples[3 * i];
  return down;
}

void BM_SpeakerFeatures(benchmark::State& state) {
  const std::vector<float> samples = window();
  for (auto _ : state) benchmark::DoNotOptimize(SpeakerEmbedder::fbank(samples));
}
BENCHMARK(BM_SpeakerFeatures)->Unit(benchmark::kMicrosecond);

void BM_SpeakerEmbedding(benchmark::State& state) {
  static const std::shared_ptr<const SpeakerEmbedder> model = bench::testSpeakerModel();
  if (!model) return state.SkipWithError("no test speaker model (python3-onnx)");
  const std::vector<float> samples = window();
  for (auto _ : state) benchmark::DoNotOptimize(model->embed(samples));
}
BENCHMARK(BM_SpeakerEmbedding)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
}  // namespace brimlow
