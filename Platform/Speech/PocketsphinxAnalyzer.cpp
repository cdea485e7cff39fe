/*
 * Turns audio into final and provisional word results on one decode thread. The public calls post
 * commands to a mailbox that run() empties in order; start() also spawns forward(), which moves
 * the input's buffers into the same mailbox. consume() splits audio into pieces for decode(),
 * which opens an utterance at the first sound and closes it at a pause or the length limit;
 * finalize points and the end of input close it too. Decoder, positions and waiting lists are
 * touched by the decode thread alone while it runs, so they have no lock. The thread ends once the
 * results do.
 */
#include "Platform/Speech/PocketsphinxAnalyzer.h"

#include <malloc.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <utility>

#include "Platform/Audio/SampleConversion.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WorkerPool.h"
#include "Platform/Speech/SpeechError.h"

namespace brimlow::speech {

namespace {

constexpr const char* kReleasedText = "The speech analyzer was released before it finished.";
constexpr const char* kNeverStartedText = "The speech analyzer never started.";

MediaTime at(int64_t position) {
  return MediaTime{position, int32_t(PocketsphinxAnalyzer::kRate)};
}

// An end before the start gives an empty range at `from`: 500 to 300 becomes start 500, length 0.
TimeRange span(int64_t from, int64_t to) {
  return TimeRange{at(from), at(std::max(from, to) - from)};
}

SpeechResult resultOf(bool isFinal, const std::vector<DecodedWord>& words, TimeRange range,
                      bool timed) {
  SpeechResult result{isFinal, {}, range};
  for (const DecodedWord& word : words) {
    // The space is a run of its own without a time, so time ranges cover words only.
    if (!result.runs.empty()) result.runs.push_back({" ", std::nullopt});
    std::optional<TimeRange> wordRange;
    if (timed) wordRange = span(word.start, word.end);
    result.runs.push_back({word.text, wordRange});
  }
  return result;
}

std::string textOf(const std::vector<DecodedWord>& words) {
  std::string text;
  for (const DecodedWord& word : words) text += (text.empty() ? "" : " ") + word.text;
  return text;
}

// The middle of the 10 ms block with the least energy (the first of equals).
size_t quietestPoint(std::span<const int16_t> samples) {
  const size_t block = size_t(PocketsphinxAnalyzer::kQuietBlock);
  // Too short to search: the returned size tells the caller that nothing is left after the cut.
  if (samples.size() < block) return samples.size();
  size_t best = 0;
  int64_t least = INT64_MAX;
  for (size_t from = 0; from + block <= samples.size(); from += block) {
    int64_t energy = 0;
    // Two full-scale squares already overflow 32 bits.
    for (int16_t sample : samples.subspan(from, block)) energy += int64_t(sample) * sample;
    if (energy < least) {
      least = energy;
      best = from;
    }
  }
  // A block is 160 samples, so a quietest block starting at 320 gives 400. A tail shorter than a
  // block is not searched.
  return best + block / 2;
}

}  // namespace

// The lower bound keeps longest_ - kCutSearch positive, which feedUtterance() relies on. run()
// starts with thread_, so the members it uses must be initialised before it.
PocketsphinxAnalyzer::PocketsphinxAnalyzer(std::shared_ptr<TranscriptionModule> module,
                                           DecoderSettings settings, int64_t longest)
    : module_(std::move(module)),
      settings_(std::move(settings)),
      longest_(std::max(longest, kCutSearch + kQuietBlock)),
      thread_([this] { run(); }) {}

PocketsphinxAnalyzer::~PocketsphinxAnalyzer() {
  // Set before Stop is posted: consume() gives up after its current piece, and commands ahead of
  // Stop are refused rather than carried out.
  stopping_ = true;
  mailbox_.push(Stop{});
  thread_.join();
  mailbox_.finish();  // input still arriving is dropped
  // Only after the join, since resultsEnded_ belongs to the thread. Does nothing if the results
  // have already ended.
  endResults(kReleasedText);
}

rt::Task<void> PocketsphinxAnalyzer::setContext(std::vector<std::string>) {
  co_return;
}

rt::Task<void> PocketsphinxAnalyzer::prepareToAnalyze(AudioFormat format) {
  if (format.sampleRate != double(kRate) || format.channelCount != 1) {
    throw SpeechError("The speech analyzer takes 16 kHz mono audio.");
  }
  rt::OneShot<void> loaded;
  if (!mailbox_.push(Load{loaded})) throw SpeechError(kReleasedText);
  co_await loaded;
}

rt::Task<void> PocketsphinxAnalyzer::start(rt::Stream<AnalyzerInput> input) {
  // Stays set when the start fails, so an analyzer gets one attempt.
  if (started_.exchange(true)) throw SpeechError("The speech analyzer has already started.");
  rt::OneShot<void> loaded;
  // Sent even after prepareToAnalyze(): load() returns at once when the decoder exists.
  if (!mailbox_.push(Load{loaded})) throw SpeechError(kNeverStartedText);
  std::optional<std::string> failure;
  try {
    co_await loaded;
  } catch (const SpeechError& error) {
    failure = error.what();
  }
  // Sent on failure too, so that run() ends the results with the reason and their reader is not
  // left waiting.
  mailbox_.push(Start{failure});
  if (failure) throw SpeechError(*failure);
  rt::spawn(rt::WorkerPool::shared(), forward(std::move(input), mailbox_));
}

rt::Task<void> PocketsphinxAnalyzer::finalize(MediaTime through) {
  // Positions in other timescales become samples at kRate: {144000, 48000} waits for sample 48000.
  rt::OneShot<void> done;
  // Refused once the decode thread has ended: the results have ended, nothing is left to cut.
  if (!mailbox_.push(Finalize{through.samples(kRate), done})) co_return;
  co_await done;
}

rt::Task<void> PocketsphinxAnalyzer::finalizeAndFinishThroughEndOfInput() {
  rt::OneShot<void> done;
  if (!mailbox_.push(Finish{done})) co_return;
  co_await done;
}

// Holds its own copies of both streams and uses no member, so it may outlive the analyzer; the
// first push the finished mailbox refuses ends it.
rt::Task<void> PocketsphinxAnalyzer::forward(rt::Stream<AnalyzerInput> input,
                                             rt::Stream<Command> mailbox) {
  while (auto item = co_await input.next()) {
    if (!mailbox.push(std::move(*item))) co_return;
  }
  mailbox.push(InputEnded{});
}

void PocketsphinxAnalyzer::run() {
  rt::detail::nameThisThread("speech.decode");
  const auto released = [] { return std::make_exception_ptr(SpeechError(kReleasedText)); };
  // The thread ends with the results: glibc keeps a thread's freed memory in its arena while the
  // thread lives, so a decoder freed here would otherwise stay resident as long as the analyzer.
  while (!resultsEnded_) {
    std::optional<Command> command = mailbox_.nextBlocking();
    if (!command || std::holds_alternative<Stop>(*command)) break;
    if (stopping_) {
      if (auto* load = std::get_if<Load>(&*command)) load->done.fail(released());
      if (auto* finalize = std::get_if<Finalize>(&*command)) finalize->done.fail(released());
      if (auto* finish = std::get_if<Finish>(&*command)) finish->done.fail(released());
      continue;
    }
    std::visit(
        [this](auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, Load>) {
            load();
            // After the end of input the decoder is gone on purpose, and a load counts as done.
            if (decoder_ || inputEnded_) {
              c.done.settle();
            } else {
              c.done.fail(std::make_exception_ptr(SpeechError(*loadFailure_)));
            }
          } else if constexpr (std::is_same_v<C, Start>) {
            if (c.failure) {
              endResults(c.failure);
            } else {
              running_ = decoder_ != nullptr;
            }
          } else if constexpr (std::is_same_v<C, AnalyzerInput>) {
            if (running_ && !inputEnded_) consume(c.buffer);
          } else if constexpr (std::is_same_v<C, InputEnded>) {
            endInput();
          } else if constexpr (std::is_same_v<C, Finalize>) {
            // The point has already passed, so the cut falls at the present position and takes in
            // audio beyond the point.
            if (resultsEnded_ || c.through <= position_) {
              cut();
              c.done.settle();
            } else {
              // Sorted by position, equal ones in order of arrival: with 16000 and 32000 waiting,
              // another 16000 goes between them. consume() looks only at the front.
              auto place = std::upper_bound(
                  finalizes_.begin(), finalizes_.end(), c.through,
                  [](int64_t point, const Finalize& f) { return point < f.through; });
              finalizes_.insert(place, std::move(c));
            }
          } else if constexpr (std::is_same_v<C, Finish>) {
            // No input will ever be decoded, so waiting here would never end.
            if (!running_ && !resultsEnded_) {
              endResults(kNeverStartedText);
              const auto never = std::make_exception_ptr(SpeechError(kNeverStartedText));
              for (Finalize& f : finalizes_) f.done.fail(never);
              finalizes_.clear();
            }
            if (resultsEnded_) {
              c.done.settle();
            } else {
              // endInput() settles it.
              finishes_.push_back(std::move(c.done));
            }
          }
        },
        *command);
  }
  if (resultsEnded_ && !stopping_) answerAfterTheEnd();
  // Leaves nobody waiting and frees the model on this thread.
  for (Finalize& f : finalizes_) f.done.fail(released());
  for (rt::OneShot<void>& f : finishes_) f.fail(released());
  finalizes_.clear();
  finishes_.clear();
  decoder_.reset();
  // The decoder's hundred megabytes go back to the system now: left in the arena, they stay
  // resident until another thread happens to reuse it, and switches that overlap old and new
  // decoders pile such arenas up.
  ::malloc_trim(0);
}

// Refuses what comes later and answers what came meanwhile as an analyzer whose results ended.
void PocketsphinxAnalyzer::answerAfterTheEnd() {
  // Closing first leaves no gap: later pushes are refused, while commands already queued still
  // come out below.
  mailbox_.finish();
  while (auto command = mailbox_.nextBlocking()) {
    if (auto* load = std::get_if<Load>(&*command)) {
      if (decoder_ || inputEnded_) {
        load->done.settle();
      } else {
        // There is no load failure to quote when the results ended before a load was tried.
        load->done.fail(
            std::make_exception_ptr(SpeechError(loadFailure_.value_or(kNeverStartedText))));
      }
    } else if (auto* finalize = std::get_if<Finalize>(&*command)) {
      finalize->done.settle();
    } else if (auto* finish = std::get_if<Finish>(&*command)) {
      finish->done.settle();
    }
  }
}

// A failed load leaves no decoder, so the next Load tries again.
void PocketsphinxAnalyzer::load() {
  if (decoder_ || inputEnded_) return;
  try {
    decoder_ = std::make_unique<UtteranceDecoder>(settings_);
    loadFailure_.reset();
  } catch (const SpeechError& error) {
    loadFailure_ = error.what();
  }
}

void PocketsphinxAnalyzer::consume(const PCMBuffer& buffer) {
  const uint32_t length = buffer.frameLength();
  std::vector<int16_t> samples(length);
  if (buffer.format().isFloat() && buffer.format().channelCount == 1) {
    std::span<const float> floats = buffer.floatSamples();
    for (uint32_t i = 0; i < length; ++i) samples[i] = int16FromFloat(floats[i]);
  } else {
    // Only channel 0 is heard.
    for (uint32_t i = 0; i < length; ++i) samples[i] = int16FromFloat(buffer.sample(i, 0));
  }
  // Pieces of at most 100 ms, split at the next finalize point so the cut lands on it.
  size_t from = 0;
  while (from < samples.size() && !stopping_) {
    int64_t take = std::min<int64_t>(int64_t(samples.size() - from), kVolatileEvery);
    // At position 15000 with a finalize point at 16000, a piece of 1600 is shortened to 1000. The
    // comparison keeps `take` above zero.
    if (!finalizes_.empty() && finalizes_.front().through > position_) {
      take = std::min(take, finalizes_.front().through - position_);
    }
    decode(std::span<const int16_t>(samples).subspan(from, size_t(take)));
    from += size_t(take);
    settleReachedFinalizes(false);
  }
}

// position_ stays at the start of the piece until the loop is over, so sample i lies at position_
// + i throughout.
void PocketsphinxAnalyzer::decode(std::span<const int16_t> samples) {
  size_t fedFrom = 0;  // samples before this were decoded or skipped
  for (size_t i = 0; i < samples.size(); ++i) {
    const bool quiet = std::abs(int(samples[i])) <= kQuietLevel;
    // Carries over from piece to piece, so a pause may span several.
    quietRun_ = quiet ? quietRun_ + 1 : 0;
    if (!decoder_->inUtterance()) {
      if (quiet) {
        skipped_.push_back(samples[i]);
        // Trimming only at twice the needed length saves moving the samples for each new one.
        if (skipped_.size() >= size_t(2 * kLeadIn)) {
          skipped_.erase(skipped_.begin(), skipped_.end() - kLeadIn);
        }
        fedFrom = i + 1;
        continue;
      }
      const size_t kept = std::min(skipped_.size(), size_t(kLeadIn));
      // The utterance starts at its lead-in, not at the sound: position_ 32000, i 100 and 50 kept
      // samples give 32050. Word times count from there.
      beginUtterance(position_ + int64_t(i) - int64_t(kept));
      decoder_->process(std::span<const int16_t>(skipped_).last(kept));
      skipped_.clear();
      fedFrom = i;
    }
    const int64_t next = position_ + int64_t(i) + 1;
    const bool paused = quietRun_ >= kPauseLength;
    if (paused || next - decoder_->utteranceStart() >= longest_) {
      // Everything up to and including sample i must reach the utterance before it is cut.
      feedUtterance(samples.subspan(fedFrom, i + 1 - fedFrom));
      fedFrom = i + 1;
      if (paused) {
        cut();
      } else {
        cutAtQuietPoint();
      }
    }
  }
  if (decoder_->inUtterance() && fedFrom < samples.size()) {
    feedUtterance(samples.subspan(fedFrom));
    // Counts from where the utterance began: if sound starts at 600 of a 1600-sample piece, 1000
    // are counted and the first guess waits for the next piece.
    sinceVolatile_ += int64_t(samples.size() - fedFrom);
  }
  position_ += int64_t(samples.size());
  if (decoder_->inUtterance() && sinceVolatile_ >= kVolatileEvery) {
    sinceVolatile_ = 0;
    if (module_->options().volatileResults) sendVolatile();
  }
}

void PocketsphinxAnalyzer::beginUtterance(int64_t at) {
  decoder_->begin(at);
  sinceVolatile_ = 0;
}

void PocketsphinxAnalyzer::feedUtterance(std::span<const int16_t> samples) {
  // Samples in the last kCutSearch before the limit are held back undecoded, so that
  // cutAtQuietPoint() can still choose where to split. With a limit of 480000, a search of 16000
  // and 463000 decoded, 1000 of 1600 samples go in and 600 are held.
  const int64_t room = decoder_->utteranceStart() + longest_ - kCutSearch - decoder_->position();
  const size_t now = size_t(std::clamp<int64_t>(room, 0, int64_t(samples.size())));
  if (now > 0) decoder_->process(samples.first(now));
  held_.insert(held_.end(), samples.begin() + std::ptrdiff_t(now), samples.end());
}

// Does nothing outside an utterance, so callers need not check first.
void PocketsphinxAnalyzer::cut() {
  if (!decoder_ || !decoder_->inUtterance()) return;
  // Held samples are part of this utterance; left behind, they would be lost or land in the next
  // one.
  if (!held_.empty()) decoder_->process(held_);
  held_.clear();
  const int64_t begun = decoder_->utteranceStart();
  const int64_t cutAt = decoder_->position();
  const std::vector<DecodedWord> words = decoder_->end();
  // Quiet from before the cut must not become the next utterance's lead-in.
  skipped_.clear();
  if (!words.empty()) {
    module_->results.push(
        resultOf(true, words, span(words.front().start, cutAt), module_->options().audioTimeRange));
  } else if (!volatileText_.empty()) {
    // Closes the guesses shown so far.
    module_->results.push(SpeechResult{true, {}, span(begun, cutAt)});
  }
  volatileText_.clear();
}

// A fixed cut after the longest utterance would split a word; the quietest 10 ms of the second
// before it is most likely a gap between words. The rest starts the next utterance.
void PocketsphinxAnalyzer::cutAtQuietPoint() {
  // Emptied before cut() is called, which would otherwise decode all of it into the old utterance.
  const std::vector<int16_t> held = std::exchange(held_, {});
  const size_t at = quietestPoint(held);
  if (at > 0) decoder_->process(std::span<const int16_t>(held).first(at));
  const int64_t cutAt = decoder_->position();
  cut();
  if (at == held.size()) return;
  // Speech that goes on keeps the mean it had; the recogniser hears the first word after a
  // cut far better when, as at any utterance's start, a little quiet comes before it.
  decoder_->begin(cutAt - kLeadIn, /*freshMean=*/false);
  // The start was set back by kLeadIn, so after these zeros the decoder stands at cutAt again and
  // later word times stay true.
  decoder_->process(std::vector<int16_t>(size_t(kLeadIn), 0));
  sinceVolatile_ = 0;
  // Goes through feedUtterance() so that the new utterance keeps to its own limit.
  feedUtterance(std::span<const int16_t>(held).subspan(at));
}

void PocketsphinxAnalyzer::sendVolatile() {
  const std::vector<DecodedWord> words = decoder_->partial();
  std::string text = textOf(words);
  // An unchanged guess is not repeated, and silence before the first word sends nothing.
  if (text == volatileText_) return;
  volatileText_ = std::move(text);
  const int64_t from = words.empty() ? decoder_->utteranceStart() : words.front().start;
  module_->results.push(
      resultOf(false, words, span(from, decoder_->position()), module_->options().audioTimeRange));
}

// Cuts once however many points were reached, and before settling, so the final result is in the
// stream when a waiter resumes. `all` also releases points beyond the end of the audio.
void PocketsphinxAnalyzer::settleReachedFinalizes(bool all) {
  bool cutDone = false;
  while (!finalizes_.empty() && (all || finalizes_.front().through <= position_)) {
    if (!cutDone) cut();
    cutDone = true;
    finalizes_.front().done.settle();
    finalizes_.erase(finalizes_.begin());
  }
}

void PocketsphinxAnalyzer::endInput() {
  if (inputEnded_) return;
  inputEnded_ = true;
  // The last cut must come before endResults(), because a finished stream drops what is pushed.
  cut();
  settleReachedFinalizes(true);
  decoder_.reset();
  skipped_ = {};
  endResults(std::nullopt);
  // Settled last: whoever waited for the finish finds the results complete and ended.
  for (rt::OneShot<void>& done : finishes_) done.settle();
  finishes_.clear();
}

// The first call decides how the results end; later ones change nothing.
void PocketsphinxAnalyzer::endResults(std::optional<std::string> failure) {
  if (resultsEnded_) return;
  resultsEnded_ = true;
  if (failure) module_->results.push(SpeechFailure{*failure});
  module_->results.finish();
}

}  // namespace brimlow::speech
