// The capture run's kernels as the run calls them: one 20 ms frame at a time, 20 ms apart,
// on the run's own speech. A kernel called in a tight loop keeps its code and data in the
// caches; called once per frame it starts cold each time and costs several times as much, so
// these are what a whole run should be held against (bench/capture_run.sh).
//
//   export BRIMLOW_BENCH_MIC=mine.wav BRIMLOW_BENCH_THEM=theirs.wav
//   build/bench/brimlow_bench --benchmark_filter=Paced
//
// Without the two files, both channels get the synthetic speech-like signal. Each iteration
// is one second of audio (and takes one second); the time is the thread's CPU time.
#include <time.h>

#include <span>
#include <thread>

#include "BLCapture/Audio/EchoCanceller.h"
#include "BLCapture/Audio/OpusEncoder.h"
#include "BLCapture/Audio/SpeechDetector.h"
#include "bench/AudioBench.h"

namespace brimlow {
namespace {

constexpr size_t kFrame = 960;
constexpr int kFramesPerSecond = 50;
constexpr auto kFrameInterval = std::chrono::milliseconds(20);

double threadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// Calls `frame(at)` for one second of 20 ms frames, paced like a device, and reports the CPU
// the calls took.
template <typename Frame>
void pacedSeconds(benchmark::State& state, size_t length, Frame frame) {
  size_t at = 0;
  for (auto _ : state) {
    double used = 0;
    for (int i = 0; i < kFramesPerSecond; ++i) {
      std::this_thread::sleep_for(kFrameInterval);
      const double start = threadCpuSeconds();
      frame(at);
      used += threadCpuSeconds() - start;
      at = (at + kFrame) % (length - length % kFrame);
    }
    state.SetIterationTime(used);
  }
}

void BM_PacedEchoCanceller(benchmark::State& state) {
  auto canceller = EchoCanceller::make(true, 0.0, 0.3);
  if (!canceller) return state.SkipWithError("no echo processor");
  const std::vector<float> mic = bench::channelAudio(0), them = bench::channelAudio(1);
  uint64_t hostTime = 1'000'000'000'000;
  pacedSeconds(state, std::min(mic.size(), them.size()), [&](size_t at) {
    canceller->addReference(std::span(them).subspan(at, kFrame), hostTime);
    benchmark::DoNotOptimize(canceller->process(std::span(mic).subspan(at, kFrame), hostTime));
    hostTime += 20'000'000;
  });
}
BENCHMARK(BM_PacedEchoCanceller)->UseManualTime()->Iterations(3)->Unit(benchmark::kMillisecond);

void BM_PacedSpeechDetector(benchmark::State& state) {
  std::unique_ptr<SpeechDetector> detector;
  try {
    detector = SpeechDetector::load(bench::buildBundle() / "silero_vad.onnx");
  } catch (const std::exception& error) {
    return state.SkipWithError(error.what());
  }
  SpeechDetector::Stream stream(*detector);
  const std::vector<float> audio = bench::channelAudio(static_cast<int>(state.range(0)));
  pacedSeconds(state, audio.size(), [&](size_t at) {
    benchmark::DoNotOptimize(stream.process(std::span(audio).subspan(at, kFrame)));
  });
}
BENCHMARK(BM_PacedSpeechDetector)
    ->ArgName("channel")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

// Every frame encoded, as if the gate passed all of it.
void BM_PacedOpus(benchmark::State& state) {
  OpusEncoder encoder(state.range(0));
  const std::vector<float> audio = bench::channelAudio(static_cast<int>(state.range(1)));
  const size_t framesPerPacket = encoder.samplesPerFrame() / kFrame;
  size_t gathered = 0;
  pacedSeconds(state, audio.size(), [&](size_t at) {
    if (++gathered < framesPerPacket) return;
    gathered = 0;
    const size_t first =
        at + kFrame >= encoder.samplesPerFrame() ? at + kFrame - encoder.samplesPerFrame() : 0;
    benchmark::DoNotOptimize(
        encoder.encode(std::span(audio).subspan(first, encoder.samplesPerFrame())));
  });
}
BENCHMARK(BM_PacedOpus)
    ->ArgNames({"frame_ms", "channel"})
    ->ArgsProduct({{20, 60}, {0, 1}})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brimlow
