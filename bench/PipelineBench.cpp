// CPU a channel spends per second of audio: the whole pipeline (energy gate and Opus, every
// frame speech, so every frame is encoded) and the Opus encoder alone.
#include <benchmark/benchmark.h>
#include <time.h>

#include <cmath>
#include <numbers>
#include <vector>

#include "BLCapture/Audio/OpusEncoder.h"
#include "BLCapture/Session/ChannelPipeline.h"
#include "bench/AudioBench.h"

namespace brimlow {
namespace {

// One second of a voiced, speech-loud signal: a 140 Hz buzz with harmonics, slowly swelling.
std::vector<float> secondOfVoice() {
  std::vector<float> samples(48000);
  for (size_t i = 0; i < samples.size(); ++i) {
    const double t = static_cast<double>(i) / 48000;
    double buzz = 0;
    for (int h = 1; h <= 8; ++h) buzz += std::sin(2 * std::numbers::pi * 140 * h * t) / h;
    samples[i] = static_cast<float>((0.15 + 0.05 * std::sin(2 * std::numbers::pi * 3 * t)) * buzz);
  }
  return samples;
}

double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

// The pipeline works on its own queue, so the process's CPU time is what counts.
void BM_PipelinePerSecondOfAudio(benchmark::State& state) {
  const std::vector<float> audio = secondOfVoice();
  ChannelPipeline::Settings settings;
  settings.frameMs = state.range(0);
  size_t packets = 0;
  ChannelPipeline pipeline(std::move(settings), [&packets](const ChannelEvent& event) {
    packets += std::holds_alternative<ChannelEvents::Frame>(event);
  });
  for (auto _ : state) {
    const double start = processCpuSeconds();
    for (size_t at = 0; at < audio.size(); at += 480)
      pipeline.accept(std::span(audio).subspan(at, 480));  // 10 ms buffers, as sources give
    benchmark::DoNotOptimize(pipeline.lastSeq());
    state.SetIterationTime(processCpuSeconds() - start);
  }
  state.counters["packets/s"] =
      benchmark::Counter(static_cast<double>(packets) / static_cast<double>(state.iterations()));
}
BENCHMARK(BM_PipelinePerSecondOfAudio)
    ->Arg(20)
    ->Arg(60)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_OpusEncoderPerSecondOfAudio(benchmark::State& state) {
  const std::vector<float> audio = secondOfVoice();
  OpusEncoder encoder(state.range(0));
  const size_t n = encoder.samplesPerFrame();
  for (auto _ : state) {
    for (size_t at = 0; at + n <= audio.size(); at += n)
      benchmark::DoNotOptimize(encoder.encode(std::span(audio).subspan(at, n)));
  }
}
BENCHMARK(BM_OpusEncoderPerSecondOfAudio)->Arg(20)->Arg(60)->Unit(benchmark::kMillisecond);

// The same tight loop on a channel's speech (bench::channelAudio): real talk with its pauses
// costs the encoder about three times the steady buzz, so this is the one a capture run's
// Opus work is held against. Each iteration encodes the next second of the looping file.
void BM_OpusEncoderOnSpeech(benchmark::State& state) {
  const std::vector<float> audio = bench::channelAudio(static_cast<int>(state.range(1)));
  OpusEncoder encoder(state.range(0));
  const size_t n = encoder.samplesPerFrame();
  const size_t packetsPerSecond = 48000 / n;
  const size_t usable = audio.size() - audio.size() % n;
  size_t at = 0;
  for (auto _ : state) {
    for (size_t packet = 0; packet < packetsPerSecond; ++packet) {
      benchmark::DoNotOptimize(encoder.encode(std::span(audio).subspan(at, n)));
      at = (at + n) % usable;
    }
  }
  bench::reportCpuPerAudioSecond(state, 1.0);
}
BENCHMARK(BM_OpusEncoderOnSpeech)
    ->ArgNames({"frame_ms", "channel"})
    ->ArgsProduct({{20, 60}, {0, 1}})
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace brimlow
