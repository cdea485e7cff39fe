// Shared by the audio benchmarks so they report side by side in one run: each states how much
// 48 kHz audio one iteration handles, and the run shows the share of one core that costs.
//
//   static void BM_Thing(benchmark::State& state) {
//     for (auto _ : state) processOneSecond();
//     bench::reportCpuPerAudioSecond(state, 1.0);   // "cpu_per_audio_s=16ms" = 1.6 % of a core
//   }
//   BENCHMARK(BM_Thing);   // any bench/*.cpp joins the same binary
#pragma once

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "BrimlowHelper/LoopingFileSource.h"

namespace brimlow::bench {

// Adds "cpu_per_audio_s": CPU time spent per second of audio (10 ms = 1 % of one core).
inline void reportCpuPerAudioSecond(benchmark::State& state, double audioSecondsPerIteration) {
  const double audioSeconds = audioSecondsPerIteration * static_cast<double>(state.iterations());
  state.counters["cpu_per_audio_s"] =
      benchmark::Counter(audioSeconds, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Deterministic speech-like test audio: noise shaped by a syllable-rate envelope.
inline std::vector<float> speechLike(size_t count, float level = 0.2f, uint32_t seed = 1) {
  std::vector<float> samples(count);
  float smooth = 0;
  for (size_t i = 0; i < count; ++i) {
    seed = seed * 1664525u + 1013904223u;
    const float white = static_cast<float>(seed >> 8) / 16777216.0f - 0.5f;
    smooth = 0.7f * smooth + 0.3f * white;
    const double envelope = 0.5 + 0.5 * std::sin(2 * 3.14159265 * 4.0 * i / 48000.0);
    samples[i] = level * static_cast<float>(envelope) * smooth * 4;
  }
  return samples;
}

// A capture channel's speech, at least one second long: the file named by BRIMLOW_BENCH_MIC
// (channel 0) or BRIMLOW_BENCH_THEM (channel 1), which bench/capture_run.sh sets to the run's
// own speech; without it, the synthetic speech-like signal.
inline std::vector<float> channelAudio(int channel) {
  const char* file = std::getenv(channel == 0 ? "BRIMLOW_BENCH_MIC" : "BRIMLOW_BENCH_THEM");
  std::vector<float> audio = file ? LoopingFileSource::readFile(file)
                                  : speechLike(48000, 0.2f, 7 + static_cast<uint32_t>(channel));
  while (audio.size() < 48000) audio.insert(audio.end(), audio.begin(), audio.end());
  return audio;
}

// The build's module bundle: benchmarks run from build/bench/, the bundle sits in build/.
inline std::filesystem::path buildBundle() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  return executable.parent_path().parent_path() / "BLCapture_BLCapture.bundle";
}

}  // namespace brimlow::bench
