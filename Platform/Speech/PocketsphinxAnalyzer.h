// The on-device analyzer: one pocketsphinx decoder on a thread of its own ("speech.decode"),
// since decoding blocks for a good part of real time and must stay off the worker pool and the
// main loop. Audio is 16 kHz mono; floats become 16-bit with clamping.
//
// Results go to the module's stream. Volatile results (when the module asks for them) carry
// the current guess at most every 100 ms of audio. A final result comes when a finalize point
// is reached, at a pause (half a second of near-digital silence, as the transcriber inserts
// after every utterance end), after 30 s of unbroken speech (at the quietest 10 ms of its last
// second, which is held back from the decoder for that) and at the end of input, after
// which the results end and the decoder (about 100 MB) is released. Silence alone gives no
// final. The module's fast-results option makes no difference here, and context is ignored.
// The decode thread ends once the results have ended; what is asked of the analyzer after that
// is answered at once.
//
//   auto analyzer = std::make_shared<speech::PocketsphinxAnalyzer>(module, settings);
//   rt::Task<void> loading = analyzer->prepareToAnalyze(AudioFormat::standard(16000, 1));
//   co_await loading;   // the model is loaded
//   rt::Task<void> starting = analyzer->start(input);
//   co_await starting;
#pragma once

#include <atomic>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "Platform/Runtime/OneShot.h"
#include "Platform/Speech/Analyzer.h"
#include "Platform/Speech/DecoderSettings.h"
#include "Platform/Speech/TranscriptionModule.h"
#include "Platform/Speech/UtteranceDecoder.h"

namespace brimlow::speech {

class PocketsphinxAnalyzer final : public Analyzer {
 public:
  static constexpr int64_t kRate = UtteranceDecoder::kSampleRate;
  static constexpr int64_t kVolatileEvery = kRate / 10;  // 100 ms
  static constexpr int64_t kPauseLength = kRate / 2;     // 0.5 s of quiet ends an utterance
  static constexpr int64_t kLeadIn = kRate / 10;         // quiet kept before speech
  static constexpr int64_t kLongestUtterance = kRate * 30;
  static constexpr int64_t kCutSearch = kRate;         // before the longest, searched for a cut
  static constexpr int64_t kQuietBlock = kRate / 100;  // 10 ms
  static constexpr int kQuietLevel = 4;  // 16-bit magnitude that still counts as silence

  // `longest`: samples of unbroken speech before a cut, more than cutSearch (tests shorten it).
  PocketsphinxAnalyzer(std::shared_ptr<TranscriptionModule> module, DecoderSettings settings,
                       int64_t longest = kLongestUtterance);
  // Stops decoding; results not yet ended end with a SpeechFailure.
  ~PocketsphinxAnalyzer() override;

  rt::Task<void> setContext(std::vector<std::string> contextualStrings) override;
  rt::Task<void> prepareToAnalyze(AudioFormat format) override;
  rt::Task<void> start(rt::Stream<AnalyzerInput> input) override;
  // Through a point not yet decoded: waits for the audio and cuts exactly there. Through a
  // point already decoded: cuts where decoding stands.
  rt::Task<void> finalize(MediaTime through) override;
  rt::Task<void> finalizeAndFinishThroughEndOfInput() override;

 private:
  struct Load {
    rt::OneShot<void> done;
  };
  struct Start {
    std::optional<std::string> failure;  // the analyzer could not start
  };
  struct InputEnded {};
  struct Finalize {
    int64_t through;
    rt::OneShot<void> done;
  };
  struct Finish {
    rt::OneShot<void> done;
  };
  struct Stop {};
  using Command = std::variant<Load, Start, AnalyzerInput, InputEnded, Finalize, Finish, Stop>;

  static rt::Task<void> forward(rt::Stream<AnalyzerInput> input, rt::Stream<Command> mailbox);

  // Everything below runs on the decode thread only.
  void run();
  void load();
  void consume(const PCMBuffer& buffer);
  void decode(std::span<const int16_t> samples);
  void beginUtterance(int64_t at);
  void feedUtterance(std::span<const int16_t> samples);
  void cut();
  void cutAtQuietPoint();
  void sendVolatile();
  void settleReachedFinalizes(bool all);
  void endInput();
  void endResults(std::optional<std::string> failure);
  void answerAfterTheEnd();

  std::shared_ptr<TranscriptionModule> module_;
  DecoderSettings settings_;
  int64_t longest_;
  rt::Stream<Command> mailbox_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> started_{false};  // start() was called (set before the thread hears it)

  std::unique_ptr<UtteranceDecoder> decoder_;
  std::optional<std::string> loadFailure_;
  bool running_ = false;
  bool inputEnded_ = false;
  bool resultsEnded_ = false;
  int64_t position_ = 0;          // samples taken from the input so far
  int64_t quietRun_ = 0;          // quiet samples in a row up to position_
  std::vector<int16_t> skipped_;  // the latest quiet samples not decoded (for the lead-in)
  std::vector<int16_t> held_;     // the utterance's samples past longest_ − cutSearch
  int64_t sinceVolatile_ = 0;
  std::string volatileText_;  // latest volatile text sent since the last final
  std::vector<Finalize> finalizes_;
  std::vector<rt::OneShot<void>> finishes_;

  std::thread thread_;  // last: starts once everything it uses exists
};

}  // namespace brimlow::speech
