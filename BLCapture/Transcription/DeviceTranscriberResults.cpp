// Starting the analyzer, the result loop, words so far and the wordless fill.
#include <exception>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BLCapture/Transcription/SpeechText.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow {
namespace {

// The line with `fill` as its text, each of its words spanning the whole line.
TranscribedLine filledLine(const TranscribedLine& line, const std::string& fill) {
  TranscribedLine filled = line;
  filled.text = fill;
  // The fill arrives as bare text without word times, so the old words cannot be matched to it.
  // Channel, times and voice stay those of the copied line.
  filled.words.clear();
  for (std::string& word : SpeechText::words(fill)) {
    filled.words.push_back({std::move(word), line.tStart, line.tEnd});
  }
  return filled;
}

}  // namespace

// The flag is tested and set under one lock, so of two simultaneous calls only one makes the
// tasks.
void DeviceTranscriber::start(int64_t channel, OnLine onLine, OnVoiceLabel onVoiceLabel) {
  {
    std::lock_guard lock(lock_);
    if (started_) return;
    started_ = true;
    running_ = true;
  }
  // The tasks own the module and the analyzer but hold the transcriber weakly, so they do not keep
  // it alive.
  std::weak_ptr<DeviceTranscriber> weak = weak_from_this();
  rt::spawn(rt::WorkerPool::shared(), resultLoop(weak, module_, channel, std::move(onLine),
                                                 std::move(onVoiceLabel), resultsEnded_));
  rt::spawn(rt::WorkerPool::shared(), feeding(weak, analyzer_, input_, channel, analyzerStarted_));
}

rt::Task<void> DeviceTranscriber::feeding(std::weak_ptr<DeviceTranscriber> weak,
                                          std::shared_ptr<speech::Analyzer> analyzer,
                                          rt::Stream<speech::AnalyzerInput> input, int64_t channel,
                                          rt::OneShot<bool> started) {
  std::exception_ptr failure;
  try {
    rt::Task<void> starting = analyzer->start(input);
    co_await starting;
  } catch (...) {
    failure = std::current_exception();
  }
  if (!failure) {
    started.settle(true);
    co_return;
  }
  log("transcriber ch" + std::to_string(channel) + ": did not start: " + failureText(failure));
  // Settled with false on failure, so that a wait for the start ends instead of running to its
  // limit.
  started.settle(false);
  if (auto self = weak.lock()) self->analyzerGone();
}

rt::Task<void> DeviceTranscriber::resultLoop(std::weak_ptr<DeviceTranscriber> weak,
                                             std::shared_ptr<speech::TranscriptionModule> module,
                                             int64_t channel, OnLine onLine,
                                             OnVoiceLabel onVoiceLabel, rt::OneShot<void> ended) {
  // The latest volatile text since the last final result, kept for wordlessFill().
  std::string latestVolatile;
  std::optional<std::string> failure;
  while (true) {
    std::optional<speech::ResultItem> item = co_await module->results.next();
    if (!item) break;
    if (const auto* failed = std::get_if<speech::SpeechFailure>(&*item)) {
      failure = failed->description;
      break;
    }
    // Refers into `item`, so it is valid only within this pass of the loop.
    const speech::SpeechResult& result = std::get<speech::SpeechResult>(*item);
    Lines lines;
    std::optional<int64_t> finalEnd;
    {
      std::shared_ptr<DeviceTranscriber> self = weak.lock();
      // With the transcriber gone the loop still reads on, dropping results, until the stream ends
      // and `ended` can be settled.
      if (!self) continue;
      self->noteWords(result);
      if (!result.isFinal) {
        latestVolatile = result.text();
        continue;
      }
      // Must come before makeLines(), which may erase the very recorded ends this looks for.
      std::optional<std::string> fill = self->wordlessFill(result, latestVolatile);
      if (self->labeler_) self->noteFinalEnd(result);
      lines = self->makeLines(result, channel);
      // The fill replaces all of the result's lines with one, based on the first, but the voice
      // labels of every line are kept: they concern earlier lines as well.
      if (fill && !lines.empty()) {
        std::vector<VoiceLabel> labels;
        for (auto& [line, lineLabels] : lines) {
          labels.insert(labels.end(), lineLabels.begin(), lineLabels.end());
        }
        TranscribedLine filled = filledLine(lines.front().first, *fill);
        lines = {{std::move(filled), std::move(labels)}};
        self->finalCounts_->filled += 1;
      }
      // The strong hold ends with this block, before the deliveries, so a slow sink does not keep
      // the transcriber alive.
      finalEnd = result.range.end().samples(self->rate_);
    }
    // Each delivery is awaited: a slow sink slows this loop, never the pipeline.
    for (auto& [line, labels] : lines) {
      // An exception from the sink is dropped so that the remaining lines and labels still go out.
      try {
        rt::Task<void> delivering = onLine(std::move(line));
        co_await delivering;
      } catch (...) {
      }
      for (VoiceLabel& label : labels) {
        try {
          rt::Task<void> delivering = onVoiceLabel(std::move(label));
          co_await delivering;
        } catch (...) {
        }
      }
    }
    // Noted only after delivery, so an utterance counts as untranscribed until its lines have been
    // handed on.
    if (auto self = weak.lock(); self && finalEnd) self->noteFinalThrough(*finalEnd);
    // Otherwise a later wordless result could be filled with words already given.
    latestVolatile.clear();
  }
  if (auto self = weak.lock()) self->analyzerGone();
  if (failure) log("transcriber ch" + std::to_string(channel) + ": results ended: " + *failure);
  // Settled last: whoever waits for it finds the deliveries over, the analyzer marked gone and a
  // failure logged.
  ended.settle();
}

// Positions count characters before the run, not bytes as in makeLines(), and untimed runs are
// counted too. The runs "Hi" and " there" start at 0 and 2.
std::vector<WordsSoFar::Start> DeviceTranscriber::wordStarts(
    const speech::SpeechResult& result) const {
  std::vector<WordsSoFar::Start> starts;
  std::string before;
  for (const speech::TextRun& run : result.runs) {
    if (run.audioTimeRange && !SpeechText::trimmed(run.text).empty()) {
      starts.push_back(
          {SpeechText::characterCount(before), run.audioTimeRange->start.samples(rate_)});
    }
    before += run.text;
  }
  return starts;
}

void DeviceTranscriber::noteWords(const speech::SpeechResult& result) {
  const bool isFinal = result.isFinal;
  std::string text;
  std::optional<std::vector<WordsSoFar::Start>> starts;
  std::optional<int64_t> begins;
  // A final result passes on empty text and no starts, which is what clears the words so far.
  if (!isFinal) {
    text = result.text();
    starts = wordStarts(result);
    begins = result.range.start.samples(rate_);
  }
  OnWords onWords;
  std::string after;
  {
    std::lock_guard lock(lock_);
    const std::string before = soFar_.text();
    if (!isFinal && !text.empty()) {
      const size_t timed = starts->size();
      if (timed == 0) {
        untimedResults_ += 1;
      } else if (timed == 1) {
        wholeResults_ += 1;
      } else {
        eachWordResults_ += 1;
      }
    }
    soFar_.update(text, isFinal, std::move(starts), begins);
    after = soFar_.text();
    // An update that leaves the text the same is not reported.
    if (after == before) return;
    onWords = onWords_;
  }
  // Called on a copy outside the lock; lock_ is not recursive, so a callback that asks for
  // wordsSoFar() would otherwise deadlock.
  if (onWords && givesWordsSoFar_) onWords(after);
}

std::optional<std::string> DeviceTranscriber::wordlessFill(const speech::SpeechResult& result,
                                                           const std::string& latestVolatile) {
  if (SpeechText::hasLetterOrNumber(result.text())) return std::nullopt;
  const int64_t start = result.range.start.samples(rate_);
  bool endAfter = false;
  {
    std::lock_guard lock(lock_);
    finalCounts_->wordless += 1;
    // A recorded end at or after the result's start shows that an utterance was closed there, not
    // just a pause.
    endAfter = std::any_of(ends_.begin(), ends_.end(), [&](int64_t e) { return e >= start; });
  }
  if (!unsettledOn_ || !endAfter) return std::nullopt;
  std::string v = SpeechText::oneLine(latestVolatile);
  std::vector<std::string> pieces = SpeechText::words(v);
  const auto spoken = std::count_if(pieces.begin(), pieces.end(), [](const std::string& piece) {
    return SpeechText::hasLetterOrNumber(piece);
  });
  if (spoken > 2) return v;
  return std::nullopt;
}

std::string DeviceTranscriber::wordsSoFar() {
  std::lock_guard lock(lock_);
  return soFar_.text();
}

void DeviceTranscriber::setOnWords(OnWords onWords) {
  // Declared before the lock so that it is destroyed after the unlock: the replaced callback's
  // destructor then runs without lock_ held.
  OnWords old;
  std::lock_guard lock(lock_);
  old = std::exchange(onWords_, std::move(onWords));
}

}  // namespace brimlow
