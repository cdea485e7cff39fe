/*
 * Cuts incoming audio into windows under lock_ and judges them one after another on queue_. add()
 * copies each complete window into a job, judgeWindow() compares its embedding with the stretch's
 * running voice and records turns, and publish() copies the outcome into the shown fields that
 * callers read. quiet() sends speech that no window covers to judgePiece() instead. Positions are
 * absolute sample counts that keep growing across stretches. Jobs carry a snapshot of the stretch
 * and mark, because both may have moved on by the time they run.
 */
#include "BLCapture/Transcription/VoiceTurns.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <utility>

namespace brimlow {
namespace {

using Embeddings::dot;
using Embeddings::normalize;

std::vector<float> summed(const std::vector<float>& a, const std::vector<float>& b) {
  std::vector<float> out(std::min(a.size(), b.size()));
  for (size_t i = 0; i < out.size(); ++i) out[i] = a[i] + b[i];
  return out;
}

bool blockVoiced(std::span<const float> block) {
  float sum = 0;
  for (float x : block) sum += x * x;
  // An empty block would divide zero by zero; callers pass exactly kBlockSamples.
  return std::sqrt(sum / static_cast<float>(block.size())) >= VoiceTurns::kVoicedRms;
}

}  // namespace

VoiceTurns::VoiceTurns(Embed embed, double markHeardSeconds)
    : embed_(std::move(embed)),
      markHeardSamples_(static_cast<int64_t>(markHeardSeconds * kSampleRate)),
      queue_("voice-turns") {}

VoiceTurns::~VoiceTurns() = default;

void VoiceTurns::setOnShown(OnShown onShown) {
  std::lock_guard hold(lock_);
  onShown_ = std::move(onShown);
}

void VoiceTurns::add(std::span<const float> samples) {
  struct Job {
    Place place;
    std::vector<float> window;
  };
  std::vector<Job> jobs;
  {
    std::lock_guard hold(lock_);
    buffer_.insert(buffer_.end(), samples.begin(), samples.end());
    handed_ += static_cast<int64_t>(samples.size());
    for (;;) {
      const int64_t start = stretchStart_ + nextIndex_ * kHopSamples;
      if (handed_ < start + kWindowSamples) {
        // Audio is kept from the earlier of the next window's start and the speech a piece may
        // still need. With 30000 samples in a stretch that began at 0, the window at 0 has been
        // cut and the one at 8000 still lacks 2000, so nothing from 8000 on is dropped.
        const int64_t needed =
            std::max(waitingFrom_.value_or(speechAt_), handed_ - kMostKeptSamples);
        trim(std::min(needed, start));
        break;
      }
      std::span<const float> window = buffered(start, start + kWindowSamples);
      // Advancing before the in-flight check means a window that is passed over is not tried
      // again.
      nextIndex_ += 1;
      // A slow embedder loses windows rather than falling behind the call.
      if (waiting_ >= kMaxInFlight) continue;
      waiting_ += 1;
      // The samples are copied because buffer_ may be trimmed or reallocated as soon as the lock
      // is released.
      jobs.push_back({Place{stretch_, start, markAt_, quietFrom_, stretchLineFrom_},
                      std::vector<float>(window.begin(), window.end())});
    }
  }
  for (Job& job : jobs) {
    queue_.post([this, job = std::move(job)] {
      judgeWindow(job.place, job.window);
      std::lock_guard hold(lock_);
      waiting_ -= 1;
    });
  }
}

void VoiceTurns::trim(int64_t upTo) {
  // Clamping to handed_ keeps kept_ from passing the end of the audio received.
  const int64_t p = std::min(handed_, upTo);
  const int64_t d = p - kept_;
  if (d <= 0) return;
  const size_t count = buffer_.size() - head_;
  head_ += std::min(count, static_cast<size_t>(d));
  kept_ += d;
  // Erasing only when the dead part is at least as long as the live part means no more samples are
  // moved than were dropped.
  if (head_ >= buffer_.size() - head_) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
}

// Needs kept_ <= from <= to <= handed_. The span is valid only until buffer_ next changes, so
// callers copy it before releasing lock_.
std::span<const float> VoiceTurns::buffered(int64_t from, int64_t to) const {
  return std::span<const float>(buffer_).subspan(head_ + static_cast<size_t>(from - kept_),
                                                 static_cast<size_t>(to - from));
}

// Moves every mark to the current end and restarts the window grid there. The shown fields are
// left alone on purpose: shownVoice() still answers with the old stretch's voice until new samples
// arrive.
void VoiceTurns::newStretch() {
  std::lock_guard hold(lock_);
  stretch_ += 1;
  stretchStart_ = markAt_ = quietFrom_ = stretchLineFrom_ = speechAt_ = handed_;
  stretchMarked_ = false;
  waitingFrom_.reset();
  skipped_ = false;
  nextIndex_ = 0;
  trim(handed_);
}

void VoiceTurns::speechResumed(int64_t afterSamples) {
  std::lock_guard hold(lock_);
  // A window starting at the mark then holds at least markHeardSamples_ of resumed speech. With
  // 1.5 s the lead is 0; with 1.0 s it is 8000, so windows starting up to half a second earlier
  // count too.
  const int64_t lead = kWindowSamples - markHeardSamples_;
  markAt_ = std::max(stretchStart_, handed_ - lead);
  quietFrom_ = std::max<int64_t>(0, handed_ - std::max<int64_t>(afterSamples, 0));
  // Only the first resumption in a stretch sets where its line begins; later ones move just the
  // mark.
  if (!stretchMarked_) {
    stretchMarked_ = true;
    stretchLineFrom_ = quietFrom_;
  }
  speechAt_ = handed_;
  skipped_ = false;
  // Keeps the earliest resumption not yet covered by a window or piece, so that short bursts can
  // add up to one piece.
  if (!waitingFrom_) {
    waitingFrom_ = handed_;
    waitingQuietFrom_ = quietFrom_;
  }
}

void VoiceTurns::quiet(int64_t forSamples) {
  Place place;
  std::vector<float> piece;
  int64_t pieceStart = 0;
  {
    std::lock_guard hold(lock_);
    const int64_t last = stretchStart_ + (nextIndex_ - 1) * kHopSamples;
    if (nextIndex_ >= 1 && last >= markAt_) {
      // A window already covers the speech since the mark.
      waitingFrom_.reset();
      return;
    }
    // Until a voice has been judged in this stretch, a piece reaches back to the earliest waiting
    // speech. Bursts at 0 to 8000 and 12000 to 20000 are each too short, but together they span
    // 20000 samples and pass the 16000 minimum. Once a voice is known, only the latest speech
    // counts.
    const bool sinceSpeech = judgedStretch_ == stretch_ || !waitingFrom_;
    const int64_t from = sinceSpeech ? speechAt_ : *waitingFrom_;
    const int64_t wordsFrom = sinceSpeech ? quietFrom_ : waitingQuietFrom_;
    const int64_t end = handed_ - std::max<int64_t>(forSamples, 0);
    // Long speech is represented by its last kMaxPieceSamples, measured back from where the quiet
    // began.
    pieceStart = std::max(from, end - kMaxPieceSamples);
    // Only the piece's own samples need to be kept, not all the speech since `from`.
    if (end - from < kMinPieceSamples || pieceStart < kept_) {
      // waitingFrom_ stays set here, so the next burst can still extend this speech.
      skipped_ = true;
      return;
    }
    waitingFrom_.reset();
    std::span<const float> samples = buffered(pieceStart, end);
    piece.assign(samples.begin(), samples.end());
    place = Place{stretch_, from, markAt_, wordsFrom, stretchLineFrom_};
  }
  queue_.post([this, place, piece = std::move(piece), pieceStart] {
    judgePiece(place, piece, pieceStart);
  });
}

void VoiceTurns::judgeWindow(const Place& place, std::span<const float> samples) {
  if (place.stretch != voiceStretch_) {
    voiceStretch_ = place.stretch;
    voice_.reset();
    formed_ = 0;
    line_ = place.lineFrom;
  }
  // A new mark starts a fresh voice for "now", while voice_ goes on across marks within the
  // stretch.
  if (place.stretch != nowStretch_ || place.from != nowFrom_) {
    now_.reset();
    nowStretch_ = place.stretch;
    nowFrom_ = place.from;
    nowStart_ = place.wordsFrom;
  }
  bool announce = false;
  std::optional<std::vector<float>> embedding;
  if (mostlyVoiced(samples)) embedding = embed_(samples);
  if (embedding && !embedding->empty()) {
    const std::vector<float> u = normalize(*embedding);
    // A window that starts before the mark may hold earlier speech, so it feeds the running voice
    // but not the voice since the mark.
    announce = place.start >= nowFrom_;
    bool turn = false;
    if (!voice_) {
      voice_ = u;
      formed_ += 1;
    } else if (formed_ < kFormingWindows) {
      voice_ = summed(*voice_, u);
      formed_ += 1;
    } else if (dot(u, normalize(*voice_)) >= kSameVoice) {
      voice_ = summed(*voice_, u);
    } else {
      turn = true;
      // A window starting at 40000 puts the turn at 52000, its middle, since the change lies
      // somewhere inside it.
      const int64_t mark = place.start + kHalfWindow;
      {
        std::lock_guard hold(lock_);
        turns_.push_back(mark);
      }
      voice_ = u;
      formed_ = 1;
      line_ = mark;
      if (place.start < nowFrom_) {
        now_.reset();
      } else {
        // If nothing was heard since the mark before this turn, the words still begin where the
        // mark's words begin.
        if (now_) nowStart_ = mark;
        now_ = u;
      }
    }
    if (!turn && place.start >= nowFrom_) now_ = now_ ? summed(*now_, u) : u;
  }
  publish(place.start, samples, announce);
}

// Makes the voice since the mark visible to callers. A window that yields no such voice leaves a
// piece shown for the same mark in place, but otherwise clears what was shown. The callback is
// copied under the lock and called outside it, because one that calls shownVoice() would otherwise
// deadlock on lock_.
void VoiceTurns::publish(int64_t start, std::span<const float> samples, bool announce) {
  OnShown onShown;
  {
    std::lock_guard hold(lock_);
    if (now_) {
      judgedStretch_ = nowStretch_;
    } else if (shownIsPiece_ && shownStretch_ == nowStretch_ && shownFrom_ == nowFrom_) {
      return;  // the piece stays shown
    }
    shownStretch_ = nowStretch_;
    shownFrom_ = nowFrom_;
    shownStart_ = nowStart_;
    shownLine_ = line_;
    shownVoice_ = now_;
    shownIsPiece_ = false;
    if (announce && now_) onShown = onShown_;
  }
  if (onShown) onShown(VoiceNow{*now_, nowStart_, line_}, start + lastVoicedEnd(samples));
}

void VoiceTurns::judgePiece(const Place& place, std::span<const float> samples,
                            int64_t samplesStart) {
  std::optional<std::vector<float>> embedding;
  if (mostlyVoiced(samples)) embedding = embed_(samples);
  if (!embedding || embedding->empty()) {
    std::lock_guard hold(lock_);
    if (place.stretch == stretch_ && place.from == markAt_) skipped_ = true;
    return;
  }
  const std::vector<float> u = normalize(*embedding);
  // line_ belongs to the last stretch a window was judged in; for another stretch the job's own
  // snapshot applies.
  const int64_t lineFrom = place.stretch == voiceStretch_ ? line_ : place.lineFrom;
  OnShown onShown;
  {
    std::lock_guard hold(lock_);
    // The mark may have moved while the embedder ran, and a late answer must not replace the newer
    // state. A voice already shown for this mark also wins over the piece.
    if (place.stretch != stretch_ || place.from != markAt_) return;
    if (shownStretch_ == place.stretch && shownFrom_ == place.from && shownVoice_) return;
    shownStretch_ = place.stretch;
    shownFrom_ = place.from;
    shownStart_ = place.wordsFrom;
    shownLine_ = lineFrom;
    shownVoice_ = u;
    shownIsPiece_ = true;
    judgedStretch_ = place.stretch;
    onShown = onShown_;
  }
  if (onShown)
    onShown(VoiceNow{u, place.wordsFrom, lineFrom}, samplesStart + lastVoicedEnd(samples));
}

std::optional<VoiceNow> VoiceTurns::shownVoice() {
  std::lock_guard hold(lock_);
  if (!shownVoice_) return std::nullopt;
  // In the current stretch a new mark hides the old voice until its own speech is judged. The
  // previous stretch's voice counts only while no sample has followed newStretch().
  const bool current = shownStretch_ == stretch_       ? shownFrom_ == markAt_
                       : shownStretch_ == stretch_ - 1 ? handed_ == stretchStart_
                                                       : false;
  if (!current) return std::nullopt;
  return VoiceNow{*shownVoice_, shownStart_, shownLine_};
}

bool VoiceTurns::skipped() {
  std::lock_guard hold(lock_);
  return skipped_;
}

std::optional<int64_t> VoiceTurns::firstTurn(int64_t after) {
  std::lock_guard hold(lock_);
  // The binary search relies on turns_ ascending, which holds because windows are judged in order
  // of their start. Passing a returned mark back in gives the next one.
  auto it = std::upper_bound(turns_.begin(), turns_.end(), after);
  if (it == turns_.end()) return std::nullopt;
  return *it;
}

void VoiceTurns::drain() {
  queue_.sync([] {});
}

int64_t VoiceTurns::keptSamples() {
  std::lock_guard hold(lock_);
  return handed_ - kept_;
}

bool VoiceTurns::mostlyVoiced(std::span<const float> samples) {
  const size_t blocks = samples.size() / kBlockSamples;
  if (blocks == 0) return false;
  size_t voiced = 0;
  for (size_t k = 0; k < blocks; ++k) {
    if (blockVoiced(samples.subspan(k * kBlockSamples, kBlockSamples))) voiced += 1;
  }
  // A full window has 75 blocks, so 38 must be voiced. A tail shorter than a block is ignored.
  return 2 * voiced >= blocks;
}

int64_t VoiceTurns::lastVoicedEnd(std::span<const float> samples) {
  for (size_t k = samples.size() / kBlockSamples; k > 0; --k) {
    if (blockVoiced(samples.subspan((k - 1) * kBlockSamples, kBlockSamples))) {
      return static_cast<int64_t>(k) * kBlockSamples;
    }
  }
  return 0;
}

// Treats the result's end as one more candidate after the last word. With words at 0, 20000 and
// 40000, end 60000, a turn at 31000 and a sentence starting at word 1, word 2 is nearer, yet word
// 1 is chosen because it lies 11000 away, within the 12000 limit.
VoiceTurns::Splits VoiceTurns::splitPoints(std::span<const int64_t> starts,
                                           const std::set<size_t>& sentenceStarts, int64_t end,
                                           std::span<const int64_t> turns) {
  Splits out;
  const size_t count = starts.size();
  if (count == 0) return out;
  auto position = [&](size_t i) { return i == count ? end : starts[i]; };
  auto preferred = [&](size_t i) { return i == 0 || i == count || sentenceStarts.contains(i); };
  for (int64_t t : turns) {
    bool anyNear = false;
    for (size_t i = 0; i <= count && !anyNear; ++i) {
      anyNear = preferred(i) && std::llabs(position(i) - t) <= kHalfWindow;
    }
    std::optional<size_t> chosen;
    for (size_t i = 0; i <= count; ++i) {
      if (anyNear && !(preferred(i) && std::llabs(position(i) - t) <= kHalfWindow)) continue;
      // The strict comparison gives a tie to the earlier word.
      if (!chosen || std::llabs(position(i) - t) < std::llabs(position(*chosen) - t)) chosen = i;
    }
    const size_t c = *chosen;
    if (c == count) {
      out.nextStartsAtTurn = true;
    } else if (c == 0) {
      out.startsAtTurn = true;
    } else {
      const size_t base = out.splits.empty() ? 0 : out.splits.back();
      // Length is measured from the previous split, so a turn that would close a line too early is
      // dropped, as is a second turn on the same word.
      if (base < c && starts[c] - starts[base] >= kMinPieceSamples) out.splits.push_back(c);
    }
  }
  return out;
}

}  // namespace brimlow
