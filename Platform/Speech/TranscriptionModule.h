// The transcription module: a locale, its reporting options and the stream its results arrive
// on. An analyzer made for the module fills `results`; a transcriber reads it.
//
//   auto module = engine.makeModule("en-US", {.volatileResults = true});
//   auto analyzer = engine.makeAnalyzer(module);
//   while (auto item = co_await module->results.next()) { ... }   // ends after finishing
#pragma once

#include <string>

#include "Platform/Runtime/Stream.h"
#include "Platform/Speech/SpeechResult.h"

namespace brimlow::speech {

struct ModuleOptions {
  bool fastResults = false;      // favour latency over accuracy
  bool volatileResults = false;  // report guesses before the final text
  bool audioTimeRange = true;    // word runs carry their time ranges
};

class TranscriptionModule {
 public:
  TranscriptionModule(std::string locale, ModuleOptions options)
      : locale_(std::move(locale)), options_(options) {}

  const std::string& locale() const { return locale_; }  // BCP 47, e.g. "en-US"
  const ModuleOptions& options() const { return options_; }

  // Results in order; ends normally after the analyzer finished its input, or with one
  // SpeechFailure last.
  rt::Stream<ResultItem> results;

 private:
  std::string locale_;
  ModuleOptions options_;
};

}  // namespace brimlow::speech
