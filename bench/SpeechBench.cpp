// The on-device analyzer on flite speech: the share of a core one stream costs (real-time
// factor: CPU seconds per second of audio) and the word errors, for a grid of decoder search
// settings; and the CPU of two streams decoding at once. Target: at most 0.4 of a core per
// stream at no more than 10 % word errors.
//
//   build/bench/brimlow_bench --benchmark_filter=Speech
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <thread>

#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WorkerPool.h"
#include "Platform/Speech/PocketsphinxEngine.h"
#include "Support/FliteScript.h"
#include "Support/SpeechFixtures.h"
#include "Support/WordErrors.h"

namespace brimlow::bench {
namespace {

double processCpuSeconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// About 25 s: eight sentences in four voices with a second of silence after each.
const fixtures::FliteScript& benchScript() {
  static const fixtures::FliteScript script = fixtures::fliteScript({
      {"we will review the budget next week", "slt"},
      {"the meeting starts at noon on monday", "slt"},
      {"please send the report to the whole team", "awb"},
      {"thank you all for joining the call today", "awb"},
      {"let us talk about the new design", "rms"},
      {"the project is running two days late", "rms"},
      {"please send the report to the whole team", "kal16"},
      {"thank you all for joining the call today", "kal16"},
  });
  return script;
}

template <typename T>
T wait(rt::Task<T> task) {
  return rt::blockingWait(rt::WorkerPool::shared(), std::move(task));
}

// One stream through the layer as the transcriber drives it: 20 ms buffers, volatile results
// on, the end of input, then everything it heard.
struct Stream {
  explicit Stream(speech::SpeechEngine& engine)
      : module(engine.makeModule("en-US", {.volatileResults = true})),
        analyzer(engine.makeAnalyzer(module)) {
    wait(analyzer->prepareToAnalyze(AudioFormat::standard(16000, 1)));  // loads the model
    wait(analyzer->start(input));
  }
  std::vector<std::string> decode(const std::vector<float>& samples) {
    for (size_t at = 0; at < samples.size(); at += 320) {
      const size_t n = std::min<size_t>(320, samples.size() - at);
      input.push({PCMBuffer::monoFloat(16000, std::span(samples).subspan(at, n))});
    }
    input.finish();
    wait(analyzer->finalizeAndFinishThroughEndOfInput());
    std::vector<std::string> heard;
    while (auto item = module->results.nextBlocking()) {
      const auto* result = std::get_if<speech::SpeechResult>(&*item);
      if (result == nullptr || !result->isFinal) continue;
      for (const auto& word : fixtures::words(result->text())) heard.push_back(word);
    }
    return heard;
  }
  std::shared_ptr<speech::TranscriptionModule> module;
  std::shared_ptr<speech::Analyzer> analyzer;
  rt::Stream<speech::AnalyzerInput> input;
};

std::vector<std::string> saidWords() {
  std::vector<std::string> said;
  for (const auto& line : benchScript().lines) {
    for (const auto& word : fixtures::words(line.text)) said.push_back(word);
  }
  return said;
}

speech::DecoderSettings settingsOf(const benchmark::State& state) {
  speech::DecoderSettings settings;
  settings.maxActiveHmms = int(state.range(0));
  settings.flatPass = state.range(1) != 0;
  settings.bestPath = state.range(2) != 0;
  return settings;
}

// Args: -maxhmmpf (0 = no limit), -fwdflat, -bestpath.
void BM_SpeechOneStream(benchmark::State& state) {
  if (!fixtures::speechToolsAvailable() || !speech::DecoderSettings{}.modelReadable()) {
    return state.SkipWithError("needs flite, sox and the pocketsphinx model");
  }
  const auto& script = benchScript();
  const double audioSeconds = double(script.samples.size()) / script.sampleRate;
  speech::PocketsphinxEngine engine(settingsOf(state));
  double cpu = 0, errors = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Stream stream(engine);
    state.ResumeTiming();
    const double before = processCpuSeconds();
    const auto heard = stream.decode(script.samples);
    cpu += processCpuSeconds() - before;
    errors = fixtures::wordErrors(saidWords(), heard).rate();
  }
  state.counters["rtf"] = cpu / (audioSeconds * double(state.iterations()));
  state.counters["wer_pct"] = errors * 100;
}
BENCHMARK(BM_SpeechOneStream)
    ->ArgNames({"maxhmmpf", "fwdflat", "bestpath"})
    ->ArgsProduct({{0, 3000, 2000, 1500}, {0, 1}, {0, 1}})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

// Two streams of the default settings at once: CPU per stream.
void BM_SpeechTwoStreams(benchmark::State& state) {
  if (!fixtures::speechToolsAvailable() || !speech::DecoderSettings{}.modelReadable()) {
    return state.SkipWithError("needs flite, sox and the pocketsphinx model");
  }
  const auto& script = benchScript();
  const double audioSeconds = double(script.samples.size()) / script.sampleRate;
  speech::PocketsphinxEngine engine;
  double cpu = 0, errors = 0;
  for (auto _ : state) {
    state.PauseTiming();
    Stream first(engine), second(engine);
    state.ResumeTiming();
    const double before = processCpuSeconds();
    std::vector<std::string> heardFirst, heardSecond;
    std::thread other([&] { heardSecond = second.decode(script.samples); });
    heardFirst = first.decode(script.samples);
    other.join();
    cpu += processCpuSeconds() - before;
    errors = std::max(fixtures::wordErrors(saidWords(), heardFirst).rate(),
                      fixtures::wordErrors(saidWords(), heardSecond).rate());
  }
  state.counters["cpu_per_stream"] = cpu / (2 * audioSeconds * double(state.iterations()));
  state.counters["wer_pct"] = errors * 100;
}
BENCHMARK(BM_SpeechTwoStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
}  // namespace brimlow::bench
