// The channel transcriber that turns one channel's audio into lines on this device, over the
// platform's speech engine: it converts each gate frame to the analyzer's format and hands it
// over, keeps a timeline from analyzer positions back to capture time, inserts a second of
// silence at each utterance end (and asks for final results there), reads the analyzer's
// results on the worker pool, gives the volatile ones as words so far and cuts the final ones
// into lines at recorded utterance ends.
//
//   rt::Task<DeviceTranscriber::Readiness> preparing = DeviceTranscriber::prepare("en-US");
//   if (co_await preparing == DeviceTranscriber::Readiness::ready) {
//     auto making = DeviceTranscriber::make("en-US", {}, /*fastResults=*/true,
//                                           /*volatileResults=*/true, /*finishes=*/true,
//                                           /*labeler=*/nullptr);
//     std::shared_ptr<DeviceTranscriber> t = co_await making;
//     t->start(1, onLine);             // then the pipeline feeds it on its queue
//     rt::Task<void> finishing = t->finish();
//     co_await finishing;              // the last lines are out
//   }
//
// Made without a speaker labeller it labels nothing: labelsVoices() is false, heardVoice() is
// empty and judgedYet() true. Nothing here throws once made; its problems go to `log`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "BLCapture/Core/ChannelTranscriber.h"
#include "BLCapture/Core/LogHook.h"
#include "BLCapture/Core/SessionClock.h"
#include "BLCapture/Transcription/CallTimes.h"
#include "BLCapture/Transcription/FinalLines.h"
#include "BLCapture/Transcription/SpeakerLabeler.h"
#include "BLCapture/Transcription/VoiceTurns.h"
#include "BLCapture/Transcription/WordsClip.h"
#include "Platform/Audio/AudioConverter.h"
#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/PCMBuffer.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/RunChecker.h"
#include "Platform/Runtime/Stream.h"
#include "Platform/Speech/SpeechEngine.h"

namespace brimlow {

class DeviceTranscriber final : public ChannelTranscriber,
                                public std::enable_shared_from_this<DeviceTranscriber> {
  struct Key {};

 public:
  enum class ModelStanding { ready, missing, unsupported };
  enum class Readiness { ready, downloading, unsupported };

  // Around a recorded utterance end that one result spans, in ms relative to the end.
  struct HeldEnd {
    int64_t previousStart = 0;
    int64_t previousEnd = 0;
    int64_t nextStart = 0;
    bool operator==(const HeldEnd&) const = default;
  };
  struct ResultCounts {
    int64_t eachWord = 0;  // volatile results with two or more timed words
    int64_t whole = 0;     // with exactly one
    int64_t untimed = 0;   // with none
    bool operator==(const ResultCounts&) const = default;
  };
  struct WordlessCounts {
    int64_t wordless = 0;  // final results without a letter or number
    int64_t filled = 0;    // of them, replaced by the last volatile text
    bool operator==(const WordlessCounts&) const = default;
  };
  struct HeldCounts {
    int64_t held = 0;  // results that spanned a recorded end
    int64_t cut = 0;   // results cut at one
    bool operator==(const HeldCounts&) const = default;
  };
  // The end-of-run counts, apart from the transcriber: whoever reads them at the run's end
  // keeps these, not the recogniser.
  struct FinalCounts {
    std::atomic<int64_t> wordless{0};
    std::atomic<int64_t> filled{0};
    std::atomic<int64_t> held{0};
    std::atomic<int64_t> cut{0};
  };

  using Progress = std::function<void(int64_t completed, int64_t total)>;
  using OnHeld = std::function<void(HeldEnd)>;

  // Error lines of every transcriber ("transcriber ch1: did not start: …").
  static LogHook log;
  // How long finish() waits for an analyzer that has not started yet.
  static constexpr std::chrono::seconds kStartWait{10};

  static std::string_view name(Readiness readiness);

  // --- The model and making a transcriber (each may run on any executor).
  struct Standing {
    ModelStanding standing = ModelStanding::unsupported;
    std::shared_ptr<speech::TranscriptionModule> probe;  // absent when none was made
  };
  static rt::Task<Standing> modelStanding(
      std::string locale, speech::SpeechEngine& engine = speech::defaultSpeechEngine());
  // Never fails; a missing model starts its download in the background.
  static rt::Task<Readiness> prepare(std::string locale,
                                     speech::SpeechEngine& engine = speech::defaultSpeechEngine());
  // Installs a missing model, reporting (0, 0) first and then the download's progress every
  // `every`; returns the model's standing. Fails with the installation's own error, or with
  // CaptureError when the model is still not in place afterwards.
  static rt::Task<ModelStanding> installModel(
      std::string locale, std::chrono::nanoseconds every, Progress progress,
      speech::SpeechEngine& engine = speech::defaultSpeechEngine());
  // A transcriber ready for start(); installs a missing model on the way. Fails with
  // CaptureError or the engine's own error.
  static rt::Task<std::shared_ptr<DeviceTranscriber>> make(
      std::string locale, std::vector<std::string> contextualStrings, bool fastResults,
      bool volatileResults, bool finishes, std::shared_ptr<SpeakerLabeler> labeler,
      speech::SpeechEngine& engine = speech::defaultSpeechEngine());

  // Only make() can call it. Throws CaptureError when the audio cannot be converted to
  // `format`.
  DeviceTranscriber(Key, std::shared_ptr<speech::TranscriptionModule> module,
                    std::shared_ptr<speech::Analyzer> analyzer, AudioFormat format,
                    std::shared_ptr<SpeakerLabeler> labeler, bool volatileResults, bool finishes);
  ~DeviceTranscriber() override;
  DeviceTranscriber(const DeviceTranscriber&) = delete;
  DeviceTranscriber& operator=(const DeviceTranscriber&) = delete;

  // --- ChannelTranscriber
  using ChannelTranscriber::feed;
  using ChannelTranscriber::start;
  void start(int64_t channel, OnLine onLine, OnVoiceLabel onVoiceLabel) override;
  void feed(std::span<const float> samples, int64_t t) override;
  void endUtterance() override;
  // Bounded: an analyzer that never starts (or has not started within the start wait) is not
  // waited for.
  rt::Task<void> finish() override;
  std::string wordsSoFar() override;
  bool givesWordsSoFar() override { return givesWordsSoFar_; }
  void setOnWords(OnWords onWords) override;
  bool labelsVoices() override { return labeler_ != nullptr; }
  // The labeller its lines are marked with; the run's end folds its voices.
  const std::shared_ptr<SpeakerLabeler>& labeler() const { return labeler_; }
  std::optional<std::string> speakerNow() override;
  void speechResumed(int64_t afterMs) override;
  void quiet(int64_t forMs) override;
  std::optional<HeardVoice> heardVoice() override;
  std::string wordsSince(int64_t position) override;
  bool judgedYet() override;

  // --- Statistics and hooks
  ResultCounts resultCounts();
  WordlessCounts wordlessCounts();
  HeldCounts heldCounts();
  std::shared_ptr<const FinalCounts> finalCounts() const { return finalCounts_; }
  // Utterances handed over whose lines have not come yet: each recorded end, and the speech
  // fed since the last one, that no final result has reached. 0 once the results have ended.
  int64_t utterancesUntranscribed() override;
  void setOnHeld(OnHeld onHeld);
  std::vector<int64_t> waits();
  std::vector<int64_t> margins();

  const AudioFormat& format() const { return format_; }
  int64_t rate() const { return rate_; }
  bool converts() const { return converter_ != nullptr; }

  // Returns once the voice turns have judged everything fed so far (tests and benchmarks
  // that feed faster than a call).
  void settleVoices() {
    if (turns_) turns_->drain();
  }

  // The clock of the uptime stamps and of finish()'s start wait; SessionClock::system() until
  // a test hands in its own.
  void setClock(std::shared_ptr<SessionClock> clock);

 private:
  // One final result's lines, each with its voice labels.
  using Lines = std::vector<std::pair<TranscribedLine, std::vector<VoiceLabel>>>;

  // Feeding and the timeline.
  std::optional<PCMBuffer> analyzerBuffer(std::span<const float> samples);
  static std::vector<float> floatSamples(const PCMBuffer& buffer);
  void feedSilence(int64_t t, bool afterEnd);
  CallTimes::Entry callTime(int64_t position) const;  // under lock_
  void forget(int64_t position);
  std::vector<float> heardSamples(int64_t from, int64_t to) const;  // under lock_
  uint64_t uptime() const;
  void analyzerGone();

  // Results.
  static rt::Task<void> resultLoop(std::weak_ptr<DeviceTranscriber> weak,
                                   std::shared_ptr<speech::TranscriptionModule> module,
                                   int64_t channel, OnLine onLine, OnVoiceLabel onVoiceLabel,
                                   rt::OneShot<void> ended);
  static rt::Task<void> feeding(std::weak_ptr<DeviceTranscriber> weak,
                                std::shared_ptr<speech::Analyzer> analyzer,
                                rt::Stream<speech::AnalyzerInput> input, int64_t channel,
                                rt::OneShot<bool> started);
  // Keeps a result's words so far (a final empties them) and reports a change to onWords.
  void noteWords(const speech::SpeechResult& result);
  std::optional<std::string> wordlessFill(const speech::SpeechResult& result,
                                          const std::string& latestVolatile);
  void noteFinalEnd(const speech::SpeechResult& result);
  // A final result reached `position`: the utterances up to there have their lines.
  void noteFinalThrough(int64_t position);
  // A voice that voice turns showed: unless it is the other side's, words up to `voicedEnd`
  // are not to be taken as theirs before the final lines reach there.
  void markNotTheirs(const VoiceNow& voice, int64_t voicedEnd);
  // Voice turns' verdict on the voice heard now, with the shown voice; nothing without one.
  std::optional<std::pair<VoiceNow, SpeakerLabeler::VoiceVerdict>> shownVerdict();
  Lines makeLines(const speech::SpeechResult& result, int64_t channel);
  std::vector<WordsSoFar::Start> wordStarts(const speech::SpeechResult& result) const;

  // Fixed once made.
  std::shared_ptr<speech::TranscriptionModule> module_;
  std::shared_ptr<speech::Analyzer> analyzer_;
  AudioFormat format_;
  int64_t rate_;
  std::unique_ptr<AudioConverter> converter_;  // used on the pipeline's queue only
  rt::RunChecker onPipelineQueue_;             // bound by the first feed
  rt::Stream<speech::AnalyzerInput> input_;
  std::shared_ptr<SpeakerLabeler> labeler_;
  std::unique_ptr<VoiceTurns> turns_;  // with a labeller only
  bool givesWordsSoFar_ = false;
  bool unsettledOn_ = false;
  bool finishes_ = true;

  mutable std::mutex lock_;
  CallTimes times_;
  int64_t handed_ = 0;
  int64_t finishedTo_ = 0;
  std::vector<int64_t> ends_;
  FinalLines finals_;
  std::optional<uint64_t> waitingSince_;
  std::vector<int64_t> waits_;
  std::vector<int64_t> margins_;
  std::vector<float> heard_;
  int64_t heardFrom_ = 0;
  WordsSoFar soFar_;
  int64_t eachWordResults_ = 0;
  int64_t wholeResults_ = 0;
  int64_t untimedResults_ = 0;
  int64_t silenceSinceSpeech_ = 0;
  std::shared_ptr<FinalCounts> finalCounts_ = std::make_shared<FinalCounts>();
  std::deque<int64_t> endsAhead_;       // recorded ends beyond finalThrough_
  int64_t finalThrough_ = 0;            // the furthest end of a final result
  std::optional<int64_t> fedAfterEnd_;  // how far speech fed since the last recorded end goes
  OnHeld onHeld_;
  OnWords onWords_;
  bool started_ = false;  // start() works once
  bool running_ = false;  // start() made the tasks and finish() has not collected them
  bool gone_ = false;     // the analyzer did not start, or its results ended
  rt::OneShot<void> resultsEnded_;
  rt::OneShot<bool> analyzerStarted_;
  std::shared_ptr<SessionClock> clock_ = SessionClock::system();

  // Touched by the result task only.
  std::optional<int64_t> lastWordStart_;
  bool nextAfterTurn_ = false;
  int64_t turnFrom_ = 0;
};

}  // namespace brimlow
