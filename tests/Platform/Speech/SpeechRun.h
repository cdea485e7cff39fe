// Drives one analyzer from a test: makes its module and input, feeds samples in 20 ms
// buffers, and collects every result until the stream ends.
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WorkerPool.h"
#include "Platform/Speech/PocketsphinxAnalyzer.h"
#include "Platform/Speech/PocketsphinxEngine.h"
#include "Platform/Speech/SpeechResult.h"

namespace brimlow::speech::testing {

struct Word {
  std::string text;
  int64_t start = 0;  // samples at 16 kHz
  int64_t end = 0;
};

inline std::vector<Word> wordsOf(const SpeechResult& result) {
  std::vector<Word> words;
  for (const TextRun& run : result.runs) {
    if (!run.audioTimeRange) continue;
    words.push_back({run.text, run.audioTimeRange->start.samples(16000),
                     run.audioTimeRange->end().samples(16000)});
  }
  return words;
}

struct SpeechRun {
  explicit SpeechRun(SpeechEngine& engine, ModuleOptions options = {.volatileResults = true})
      : module(engine.makeModule("en-US", options)), analyzer(engine.makeAnalyzer(module)) {}
  // A pocketsphinx analyzer that cuts unbroken speech after `longest` samples.
  SpeechRun(SpeechEngine& engine, ModuleOptions options, int64_t longest)
      : module(engine.makeModule("en-US", options)),
        analyzer(std::make_shared<PocketsphinxAnalyzer>(module, DecoderSettings{}, longest)) {}

  template <typename T>
  T wait(rt::Task<T> task) {
    return rt::blockingWait(rt::WorkerPool::shared(), std::move(task));
  }

  void start() {
    wait(analyzer->prepareToAnalyze(AudioFormat::standard(16000, 1)));
    wait(analyzer->start(input));
  }
  void feed(std::span<const float> samples) {
    for (size_t at = 0; at < samples.size(); at += 320) {
      const auto piece = samples.subspan(at, std::min<size_t>(320, samples.size() - at));
      input.push({PCMBuffer::monoFloat(16000, piece)});
    }
  }
  // Ends the input, asks for the rest and collects everything the module gives.
  void finish() {
    input.finish();
    wait(analyzer->finalizeAndFinishThroughEndOfInput());
    collect();
  }
  void collect() {
    while (auto item = module->results.nextBlocking()) {
      if (auto* result = std::get_if<SpeechResult>(&*item)) {
        results.push_back(*result);
      } else {
        failure = std::get<SpeechFailure>(*item).description;
      }
    }
  }
  std::vector<SpeechResult> finals() const {
    std::vector<SpeechResult> out;
    for (const SpeechResult& result : results)
      if (result.isFinal) out.push_back(result);
    return out;
  }

  std::shared_ptr<TranscriptionModule> module;
  std::shared_ptr<Analyzer> analyzer;
  rt::Stream<AnalyzerInput> input;
  std::vector<SpeechResult> results;
  std::optional<std::string> failure;
};

}  // namespace brimlow::speech::testing
