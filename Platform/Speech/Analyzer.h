// An analyzer runs one transcription module over one unbounded stream of audio buffers.
// Decoding is the backend's business (a thread of its own for a real recogniser); these calls
// only hand it work and wait for the answer, so they may be awaited from any executor.
//
//   rt::Stream<speech::AnalyzerInput> input;
//   rt::Task<void> preparing = analyzer->prepareToAnalyze(format);
//   co_await preparing;
//   rt::Task<void> starting = analyzer->start(input);
//   co_await starting;                                // throws SpeechError when it cannot start
//   input.push({buffer});                             // any time, from any thread
//   rt::Task<void> settling = analyzer->finalize({end, 16000});
//   co_await settling;                                // results settled up to a position
//   input.finish();
//   rt::Task<void> finishing = analyzer->finalizeAndFinishThroughEndOfInput();
//   co_await finishing;                               // then the results end
#pragma once

#include <string>
#include <vector>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/PCMBuffer.h"
#include "Platform/Runtime/Stream.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Speech/MediaTime.h"

namespace brimlow::speech {

struct AnalyzerInput {
  PCMBuffer buffer;
};

class Analyzer {
 public:
  virtual ~Analyzer() = default;

  // Words that are likely to be said. May throw SpeechError.
  virtual rt::Task<void> setContext(std::vector<std::string> contextualStrings) = 0;
  // Ready for input in `format` on return. May throw SpeechError.
  virtual rt::Task<void> prepareToAnalyze(AudioFormat format) = 0;
  // Starts reading `input` in order; returns once analysis runs. Throws SpeechError when it
  // cannot start; its module's results then end with a SpeechFailure.
  virtual rt::Task<void> start(rt::Stream<AnalyzerInput> input) = 0;
  // Final results for everything up to `through` (a position on the input's time line).
  // May throw SpeechError.
  virtual rt::Task<void> finalize(MediaTime through) = 0;
  // Once the input has finished: final results for the rest, then the results end. Ends them
  // with a SpeechFailure when analysis never started. May throw SpeechError.
  virtual rt::Task<void> finalizeAndFinishThroughEndOfInput() = 0;
};

}  // namespace brimlow::speech
