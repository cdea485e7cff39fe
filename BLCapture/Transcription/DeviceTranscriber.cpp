// Feeding, the timeline, utterance ends, finishing and the voice questions.
#include "BLCapture/Transcription/DeviceTranscriber.h"

#include <algorithm>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Transcription/SpeechText.h"
#include "Platform/Audio/SampleConversion.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow {
namespace {

// Milliseconds of the pipeline as samples of the 16 kHz voice work, within any call's reach.
int64_t voiceSamples(int64_t ms) {
  // The clamp keeps the product inside 64 bits; 250 ms becomes 4000 samples.
  return std::clamp<int64_t>(ms, 0, int64_t{1} << 40) * VoiceTurns::kSampleRate / 1000;
}

// Runs detached from endUtterance(), so a failure can only be logged here. The analyzer is taken
// by value, which keeps it alive until the coroutine ends.
rt::Task<void> finalizeThrough(std::shared_ptr<speech::Analyzer> analyzer, int64_t end,
                               int32_t rate) {
  try {
    rt::Task<void> finalizing = analyzer->finalize(speech::MediaTime{end, rate});
    co_await finalizing;
  } catch (...) {
    DeviceTranscriber::log("transcriber: finalize through " +
                           SpeechText::shortestDecimal(double(end) / rate) +
                           " s: " + failureText(std::current_exception()));
  }
}

// Asks the analyzer to finish and waits for the last results to be delivered.
rt::Task<void> finishInOrder(std::shared_ptr<speech::Analyzer> analyzer, bool waitForResults,
                             rt::OneShot<void> resultsEnded, rt::OneShot<void> done) {
  // A failure is swallowed so that `done` is still settled; finish() waits on it.
  try {
    rt::Task<void> finishing = analyzer->finalizeAndFinishThroughEndOfInput();
    co_await finishing;
  } catch (...) {
  }
  if (waitForResults) co_await resultsEnded;
  done.settle();
}

// Ends the wait when the analyzer did not start (or not within the start wait).
rt::Task<void> giveUpUnlessStarted(rt::OneShot<bool> started, rt::OneShot<void> done) {
  const bool didStart = co_await started;
  if (!didStart) done.settle();
}

}  // namespace

DeviceTranscriber::~DeviceTranscriber() = default;

uint64_t DeviceTranscriber::uptime() const {
  return clock_->hostTime();
}

void DeviceTranscriber::setClock(std::shared_ptr<SessionClock> clock) {
  std::lock_guard lock(lock_);
  clock_ = std::move(clock);
}

// Once `gone_` is set, feed() returns at its first check and utterancesUntranscribed() reports 0.
void DeviceTranscriber::analyzerGone() {
  std::lock_guard lock(lock_);
  gone_ = true;
  // Nothing reads them any more: an hour of a call would otherwise keep its audio and times.
  times_.frames = {};
  heard_ = {};
}

// ---- Feeding

void DeviceTranscriber::feed(std::span<const float> samples, int64_t t) {
  // Puts one frame on the analyzer's timeline. `handed_` is the position of the next sample, and
  // `times_`, `heard_` and `handed_` advance together under the lock, so a position means the same
  // in all of them. A frame that yields no buffer returns before the owed silence is taken, which
  // leaves it owed to the next frame.
  BRIMLOW_CHECK_RUNS_ON(onPipelineQueue_);
  {
    std::lock_guard lock(lock_);
    if (gone_) return;
  }
  std::optional<PCMBuffer> buffer = analyzerBuffer(samples);
  if (!buffer) return;
  bool owed = false;
  {
    std::lock_guard lock(lock_);
    owed = std::exchange(times_.afterEnd, false);
  }
  // Called with the lock released, because feedSilence() takes it itself. The silence goes in
  // first, so this frame's start position already lies behind it.
  if (owed) feedSilence(t, false);
  std::vector<float> kept;
  if (labeler_) kept = floatSamples(*buffer);
  const uint64_t now = uptime();
  {
    std::lock_guard lock(lock_);
    times_.frames.push_back({handed_, t, now});
    times_.afterEnd = false;
    handed_ += buffer->frameLength();
    // The end of the newest audio not yet closed by an utterance end; utterancesUntranscribed()
    // counts it as one more.
    fedAfterEnd_ = handed_;
    heard_.insert(heard_.end(), kept.begin(), kept.end());
  }
  if (turns_) turns_->add(kept);
  // Pushed after its entry is recorded, so a result for this audio can already find its times.
  input_.push(speech::AnalyzerInput{std::move(*buffer)});
}

std::optional<PCMBuffer> DeviceTranscriber::analyzerBuffer(std::span<const float> samples) {
  // A buffer counts its frames in 32 bits.
  if (samples.empty() || samples.size() > 4294967295u) return std::nullopt;
  if (!converter_) return PCMBuffer::monoFloat(format_.sampleRate, samples);
  std::vector<float> mono = converter_->convert(samples);
  if (mono.empty()) return std::nullopt;
  const auto frames = static_cast<uint32_t>(mono.size());
  PCMBuffer buffer(format_, frames);
  for (uint32_t channel = 0; channel < format_.channelCount; ++channel) {
    for (uint32_t i = 0; i < frames; ++i) {
      // For frame 3 of channel 1, with 2 channels and 160 frames, the index is 7 interleaved and
      // 163 planar. The same mono sample goes to every channel.
      const size_t at = format_.interleaved ? size_t{i} * format_.channelCount + channel
                                            : size_t{channel} * frames + i;
      if (format_.isFloat()) {
        buffer.floatSamples()[at] = mono[i];
      } else {
        buffer.int16Samples()[at] = int16FromFloat(mono[i]);
      }
    }
  }
  buffer.setFrameLength(frames);
  return buffer;
}

// Channel 0 is enough, since analyzerBuffer() makes either a mono buffer or one with equal
// channels.
std::vector<float> DeviceTranscriber::floatSamples(const PCMBuffer& buffer) {
  std::vector<float> samples(buffer.frameLength());
  for (uint32_t i = 0; i < buffer.frameLength(); ++i) samples[i] = buffer.sample(i, 0);
  return samples;
}

// Adds one second of zeros to the timeline just as feed() adds a frame, but leaves `fedAfterEnd_`
// alone: silence is not speech awaiting a transcript.
void DeviceTranscriber::feedSilence(int64_t t, bool afterEnd) {
  const int64_t n = rate_;
  if (n <= 0) return;
  PCMBuffer buffer(format_, static_cast<uint32_t>(n));  // zero-filled
  buffer.setFrameLength(static_cast<uint32_t>(n));
  const uint64_t now = uptime();
  {
    std::lock_guard lock(lock_);
    if (gone_) return;
    // Silence before a frame takes that frame's time; silence after an end repeats the last
    // entry's time, or 0 when there is none.
    const int64_t stamp = !afterEnd ? t : times_.frames.empty() ? 0 : times_.frames.back().t;
    times_.frames.push_back({handed_, stamp, now});
    handed_ += n;
    // Remembered for speechResumed(), which adds the inserted samples to the pause it reports.
    silenceSinceSpeech_ += n;
    if (labeler_) heard_.insert(heard_.end(), static_cast<size_t>(n), 0.0f);
  }
  if (turns_) {
    const std::vector<float> zeros(static_cast<size_t>(n), 0.0f);
    turns_->add(zeros);
    turns_->newStretch();
  }
  input_.push(speech::AnalyzerInput{std::move(buffer)});
}

// Takes no lock itself; the caller must hold `lock_`, as feed() grows the record under it.
CallTimes::Entry DeviceTranscriber::callTime(int64_t position) const {
  return times_.lookup(position);
}

void DeviceTranscriber::forget(int64_t position) {
  // One second more is kept than asked: at 16000 samples a second, forgetting up to 48000 trims to
  // 32000.
  const int64_t p = position - rate_;
  std::lock_guard lock(lock_);
  times_.forget(p);
  const int64_t k = std::clamp<int64_t>(p - heardFrom_, 0, static_cast<int64_t>(heard_.size()));
  heard_.erase(heard_.begin(), heard_.begin() + k);
  // Advances by exactly what was erased, so `heard_[i]` stays the sample at position `heardFrom_ +
  // i`.
  heardFrom_ += k;
}

// The range is half-open and cut to what is still held, so the result may be shorter than asked or
// empty. The caller must hold `lock_` here too.
std::vector<float> DeviceTranscriber::heardSamples(int64_t from, int64_t to) const {
  const int64_t lo = std::max<int64_t>(from - heardFrom_, 0);
  const int64_t hi = std::min<int64_t>(to - heardFrom_, static_cast<int64_t>(heard_.size()));
  if (lo >= hi) return {};
  return std::vector<float>(heard_.begin() + lo, heard_.begin() + hi);
}

void DeviceTranscriber::quiet(int64_t forMs) {
  if (turns_) turns_->quiet(voiceSamples(forMs));
}

void DeviceTranscriber::speechResumed(int64_t afterMs) {
  int64_t silence = 0;
  {
    std::lock_guard lock(lock_);
    silence = std::exchange(silenceSinceSpeech_, 0);
  }
  if (turns_) turns_->speechResumed(voiceSamples(afterMs) + silence);
}

// ---- Utterance ends and finishing

void DeviceTranscriber::endUtterance() {
  BRIMLOW_CHECK_RUNS_ON(onPipelineQueue_);
  const int64_t margin = rate_ / 50;  // 20 ms
  std::optional<int64_t> recorded;
  bool gone = false;
  {
    std::lock_guard lock(lock_);
    const int64_t end = handed_ - margin;
    // Each recorded end lies beyond the one before, so `endsAhead_` is ascending and
    // noteFinalThrough() can drop entries from its front.
    if (end > finishedTo_) {
      finishedTo_ = end;
      ends_.push_back(end);
      endsAhead_.push_back(end);
      // The audio is now counted through its entry in `endsAhead_`; keeping this as well would
      // count it twice.
      fedAfterEnd_.reset();
      if (finishes_) {
        times_.afterEnd = true;
        finals_.finalUntil = std::max(finals_.finalUntil, end);
      }
      recorded = end;
    }
    gone = gone_;
  }
  if (!recorded || gone) return;
  // The silence is queued before the finalize is requested, so the analyzer has input beyond the
  // end. The finalize itself is spawned, not awaited, and does not hold up the pipeline queue.
  feedSilence(0, true);
  if (finishes_) {
    rt::spawn(rt::WorkerPool::shared(),
              finalizeThrough(analyzer_, *recorded, static_cast<int32_t>(rate_)));
  }
}

rt::Task<void> DeviceTranscriber::finish() {
  input_.finish();
  bool running = false;
  std::shared_ptr<SessionClock> clock;
  {
    std::lock_guard lock(lock_);
    // Only the first call sees true; a later one waits neither for results nor for the start.
    running = std::exchange(running_, false);
    clock = clock_;
  }
  rt::OneShot<void> done;
  rt::spawn(rt::WorkerPool::shared(), finishInOrder(analyzer_, running, resultsEnded_, done));
  SessionClock::Cancel cancelWait;
  if (running) {
    // If the analyzer has not started in time, this settles the start as false and
    // giveUpUnlessStarted() releases the wait below.
    cancelWait = clock->after(rt::WorkerPool::shared(), kStartWait,
                              [started = analyzerStarted_] { started.settle(false); });
    rt::spawn(rt::WorkerPool::shared(), giveUpUnlessStarted(analyzerStarted_, done));
  }
  co_await done;
  if (cancelWait) cancelWait();
}

// ---- Voice questions. Without a labeller nothing is judged.

std::optional<std::pair<VoiceNow, SpeakerLabeler::VoiceVerdict>> DeviceTranscriber::shownVerdict() {
  if (!labeler_ || !turns_) return std::nullopt;
  std::optional<VoiceNow> shown = turns_->shownVoice();
  if (!shown) return std::nullopt;
  SpeakerLabeler::VoiceVerdict verdict = labeler_->verdictFor(shown->vector);
  return std::pair{std::move(*shown), std::move(verdict)};
}

std::optional<std::string> DeviceTranscriber::speakerNow() {
  auto shown = shownVerdict();
  return shown ? shown->second.speaker : std::nullopt;
}

std::optional<HeardVoice> DeviceTranscriber::heardVoice() {
  auto shown = shownVerdict();
  if (!shown) return std::nullopt;
  return HeardVoice{shown->second.speaker, shown->first.from, shown->first.lineFrom,
                    shown->second.reason};
}

bool DeviceTranscriber::judgedYet() {
  // False only when there are turns and they report a skipped one; without turns there is nothing
  // to wait for.
  return !turns_ || !turns_->skipped();
}

void DeviceTranscriber::markNotTheirs(const VoiceNow& voice, int64_t voicedEnd) {
  if (!labeler_) return;
  // A verdict naming no speaker also passes and raises the mark; only "them" stops it.
  if (labeler_->verdictFor(voice.vector).speaker == "them") return;
  std::lock_guard lock(lock_);
  finals_.raiseNotTheirs(voicedEnd);
}

std::string DeviceTranscriber::wordsSince(int64_t position) {
  // The shown voice first: the two locks are never held together.
  std::optional<VoiceNow> shown = turns_ ? turns_->shownVoice() : std::nullopt;
  const std::optional<int64_t> lineFrom =
      shown ? std::optional<int64_t>(shown->lineFrom) : std::nullopt;
  std::lock_guard lock(lock_);
  const bool settled = finals_.isSettled(lineFrom);
  std::string text = soFar_.text(position, settled);
  const uint64_t now = uptime();
  // Measures how long words stay unsettled across calls. The first call that sees unsettled text
  // starts the clock, later ones leave it running, and the first settled call records the wait in
  // milliseconds: 250000000 ns gives 250.
  if (settled) {
    if (waitingSince_) {
      waits_.push_back(static_cast<int64_t>(now - *waitingSince_) / 1000000);
      waitingSince_.reset();
    }
  } else if (!soFar_.text().empty() && !waitingSince_) {
    waitingSince_ = now;
  }
  return text;
}

void DeviceTranscriber::noteFinalEnd(const speech::SpeechResult& result) {
  int64_t maxEnd = 0;
  for (const speech::TextRun& run : result.runs) {
    // Runs without a time range or with only blanks say nothing about where the words end.
    if (!run.audioTimeRange || SpeechText::trimmed(run.text).empty()) continue;
    maxEnd = std::max(maxEnd, run.audioTimeRange->end().samples(rate_));
  }
  if (maxEnd <= 0) return;
  std::lock_guard lock(lock_);
  if (auto distance = finals_.noteFinal(maxEnd)) margins_.push_back(*distance);
}

// ---- Statistics and hooks

DeviceTranscriber::ResultCounts DeviceTranscriber::resultCounts() {
  std::lock_guard lock(lock_);
  return {eachWordResults_, wholeResults_, untimedResults_};
}

DeviceTranscriber::WordlessCounts DeviceTranscriber::wordlessCounts() {
  return {finalCounts_->wordless, finalCounts_->filled};
}

DeviceTranscriber::HeldCounts DeviceTranscriber::heldCounts() {
  return {finalCounts_->held, finalCounts_->cut};
}

int64_t DeviceTranscriber::utterancesUntranscribed() {
  std::lock_guard lock(lock_);
  if (gone_) return 0;
  // Two ends still ahead plus audio fed since the last end give 3.
  return static_cast<int64_t>(endsAhead_.size()) + (fedAfterEnd_ ? 1 : 0);
}

void DeviceTranscriber::noteFinalThrough(int64_t position) {
  std::lock_guard lock(lock_);
  // Never moves back, so a late result for earlier audio changes nothing. A final through 16000
  // drops an end at 15680 and keeps one at 31680.
  finalThrough_ = std::max(finalThrough_, position);
  while (!endsAhead_.empty() && endsAhead_.front() <= finalThrough_) endsAhead_.pop_front();
  if (fedAfterEnd_ && *fedAfterEnd_ <= finalThrough_) fedAfterEnd_.reset();
}

void DeviceTranscriber::setOnHeld(OnHeld onHeld) {
  // Declared before the lock so that it is destroyed after the unlock: whatever the old callback
  // holds is released outside `lock_`.
  OnHeld old;
  std::lock_guard lock(lock_);
  old = std::exchange(onHeld_, std::move(onHeld));
}

std::vector<int64_t> DeviceTranscriber::waits() {
  std::lock_guard lock(lock_);
  return waits_;
}

std::vector<int64_t> DeviceTranscriber::margins() {
  std::lock_guard lock(lock_);
  return margins_;
}

}  // namespace brimlow
