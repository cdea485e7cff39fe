// CPU cost of the per-stream signal work, per second of 48 kHz audio: conversion into and out
// of the capture format, echo cancellation and the voice-activity detector.
#include <span>

#include "BLCapture/Audio/Downsampler.h"
#include "BLCapture/Audio/EchoCanceller.h"
#include "BLCapture/Audio/Resampler.h"
#include "BLCapture/Audio/SpeechDetector.h"
#include "bench/AudioBench.h"

namespace brimlow {
namespace {

// A device at 44.1 kHz stereo, 10 ms buffers, into the capture format.
void BM_Resample44100StereoTo48000(benchmark::State& state) {
  const AudioFormat device{44100, 2, SampleFormat::float32, true};
  Resampler resampler(device);
  const std::vector<float> left = bench::speechLike(441);
  PCMBuffer buffer(device, 441);
  for (size_t i = 0; i < 441; ++i)
    buffer.floatSamples()[2 * i] = buffer.floatSamples()[2 * i + 1] = left[i];
  buffer.setFrameLength(441);
  for (auto _ : state) {
    for (int block = 0; block < 100; ++block) benchmark::DoNotOptimize(resampler.convert(buffer));
  }
  bench::reportCpuPerAudioSecond(state, 1.0);
}
BENCHMARK(BM_Resample44100StereoTo48000);

// Gate frames down to 16 kHz for voice work.
void BM_Downsample48000To16000(benchmark::State& state) {
  Downsampler downsampler;
  const std::vector<float> frame = bench::speechLike(960);
  for (auto _ : state) {
    for (int block = 0; block < 50; ++block)
      benchmark::DoNotOptimize(downsampler.downsample(frame));
  }
  bench::reportCpuPerAudioSecond(state, 1.0);
}
BENCHMARK(BM_Downsample48000To16000);

// AEC3 with noise suppression on a 120 ms echo of the reference, both lines in 10 ms buffers.
void BM_EchoCanceller(benchmark::State& state) {
  auto canceller = EchoCanceller::make(true, 0.0, 0.3);
  if (!canceller) {
    state.SkipWithError("no echo processor");
    return;
  }
  const std::vector<float> far = bench::speechLike(48000 * 2, 0.2f, 7);
  const std::vector<float> near = bench::speechLike(48000 * 2, 0.05f, 11);
  std::vector<float> microphone(far.size());
  for (size_t i = 0; i < far.size(); ++i) {
    microphone[i] = near[i] + 0.3f * far[(i + far.size() - 5760) % far.size()];
  }
  uint64_t hostTime = 1'000'000'000'000;
  size_t at = 0;
  for (auto _ : state) {
    for (int block = 0; block < 100; ++block) {
      canceller->addReference(std::span(far).subspan(at, 480), hostTime);
      benchmark::DoNotOptimize(
          canceller->process(std::span(microphone).subspan(at, 480), hostTime));
      hostTime += 10'000'000;
      at = (at + 480) % far.size();
    }
  }
  bench::reportCpuPerAudioSecond(state, 1.0);
}
BENCHMARK(BM_EchoCanceller);

// One channel's detector stream fed 20 ms gate frames.
void BM_SpeechDetectorStream(benchmark::State& state) {
  std::unique_ptr<SpeechDetector> detector;
  try {
    detector = SpeechDetector::load(bench::buildBundle() / "silero_vad.onnx");
  } catch (const std::exception& error) {
    state.SkipWithError(error.what());
    return;
  }
  SpeechDetector::Stream stream(*detector);
  const std::vector<float> audio = bench::speechLike(48000);
  for (auto _ : state) {
    for (size_t at = 0; at < audio.size(); at += 960) {
      benchmark::DoNotOptimize(stream.process(std::span(audio).subspan(at, 960)));
    }
  }
  bench::reportCpuPerAudioSecond(state, 1.0);
}
BENCHMARK(BM_SpeechDetectorStream);

}  // namespace
}  // namespace brimlow
