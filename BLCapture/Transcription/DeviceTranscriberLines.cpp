// Turning a final result into lines: cut at recorded utterance ends and at voice turns, timed
// through the timeline, labelled by voice, with the held ends reported.
#include <algorithm>
#include <cmath>
#include <map>
#include <set>

#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BLCapture/Transcription/LineCuts.h"
#include "BLCapture/Transcription/SpeechText.h"

namespace brimlow {
namespace {

// Added to the call time of the last sample of a word or piece, so that an end lies this far past
// that time instead of on it.
constexpr int64_t kFrameMs = 20;

// A run that has both a time range and visible text. The times are sample positions at rate_, with
// `end` just past the last sample.
struct ResultWord {
  size_t at = 0;  // byte offset of its run in the result text
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
};

// Whether the text between two words' starts ends a sentence: a full stop, question mark,
// exclamation mark or ellipsis, then any closing quotes, parentheses or brackets.
bool endsSentence(std::string_view between) {
  std::string text = SpeechText::trimmed(between);
  std::string_view rest = text;
  static constexpr std::string_view kClosing[] = {"\"", "'", "\u201D", "\u2019", ")", "]"};
  // Closers can be stacked, so passes repeat until one strips nothing: `done.")` loses the
  // parenthesis in the first pass and the quote in the second, which leaves the full stop to be
  // found.
  for (bool stripped = true; stripped;) {
    stripped = false;
    for (std::string_view mark : kClosing) {
      if (rest.ends_with(mark)) {
        rest.remove_suffix(mark.size());
        stripped = true;
      }
    }
  }
  return rest.ends_with('.') || rest.ends_with('?') || rest.ends_with('!') ||
         rest.ends_with("\u2026");
}

}  // namespace

// Collects word indices to split at, from recorded ends and from voice turns, then times and
// labels each piece. Only the result task may call it, since lastWordStart_, nextAfterTurn_ and
// turnFrom_ are used without the lock. The lock is let go around the held hook, the wait for voice
// turns and the labelling.
DeviceTranscriber::Lines DeviceTranscriber::makeLines(const speech::SpeechResult& result,
                                                      int64_t channel) {
  // Kept untidied because the word offsets below are byte positions in it; `text` would not match
  // them.
  const std::string joined = result.text();
  const std::string text = SpeechText::oneLine(joined);
  if (!result.isFinal || text.empty()) return {};
  const int64_t s0 = result.range.start.samples(rate_);
  const int64_t s1 = result.range.end().samples(rate_);

  std::vector<ResultWord> words;
  size_t offset = 0;
  for (const speech::TextRun& run : result.runs) {
    std::string word = SpeechText::trimmed(run.text);
    if (run.audioTimeRange && !word.empty()) {
      words.push_back({offset, std::move(word), run.audioTimeRange->start.samples(rate_),
                       run.audioTimeRange->end().samples(rate_)});
    }
    // Skipped runs count too, or every later word's offset would point too early in `joined`.
    offset += run.text.size();
  }
  std::vector<int64_t> starts;
  std::vector<int64_t> wordEnds;
  for (const ResultWord& word : words) {
    starts.push_back(word.start);
    wordEnds.push_back(word.end);
  }
  // 300 ms in samples: 4800 at 16 kHz.
  const int64_t margin = rate_ * 3 / 10;

  std::vector<std::pair<size_t, int64_t>> cuts;
  std::vector<std::array<int64_t, 3>> held;
  bool continues = false;
  OnHeld onHeld;
  {
    std::lock_guard lock(lock_);
    if (!words.empty() && lastWordStart_) {
      const int64_t from = *lastWordStart_;
      const int64_t to = words.front().start;
      // True when no recorded end lies between the previous result's last word and this one's
      // first, so the first piece carries on the same utterance. Without a previous timed word it
      // stays false.
      continues =
          std::none_of(ends_.begin(), ends_.end(), [&](int64_t e) { return from <= e && e <= to; });
    }
    cuts = LineCuts::cutPoints(starts, ends_, margin);
    held = LineCuts::heldEnds(starts, wordEnds, ends_);
    if (!words.empty()) {
      const int64_t lastStart = words.back().start;
      // Ends from the last word's start onwards stay for the next result. With the last word at
      // 32000, an end at 30000 goes and one at 33000 is kept.
      std::erase_if(ends_, [&](int64_t e) { return e < lastStart; });
    }
    if (!held.empty()) finalCounts_->held += 1;
    if (!cuts.empty()) finalCounts_->cut += 1;
    if (!held.empty()) onHeld = onHeld_;
  }
  // Called on a copy outside the lock, so the hook may call back into the transcriber.
  if (onHeld) {
    auto ms = [this](int64_t samples) {
      return static_cast<int64_t>(std::llround(double(samples) * 1000.0 / double(rate_)));
    };
    for (const auto& h : held) onHeld(HeldEnd{ms(h[0]), ms(h[1]), ms(h[2])});
  }
  lastWordStart_ = words.empty() ? std::nullopt : std::optional<int64_t>(words.back().start);
  bool afterTurn0 = std::exchange(nextAfterTurn_, false);

  std::vector<size_t> splits;
  if (turns_) {
    turns_->drain();  // every window handed over so far has been judged
    std::vector<int64_t> marks;
    // Marks at or past s1 are left for a later result. The loop relies on firstTurn() giving a
    // mark beyond turnFrom_ each time.
    while (std::optional<int64_t> mark = turns_->firstTurn(turnFrom_)) {
      if (*mark >= s1) break;
      turnFrom_ = *mark;
      marks.push_back(*mark);
    }
    std::set<size_t> sentenceStarts;
    for (size_t k = 1; k < words.size(); ++k) {
      const size_t from = words[k - 1].at;
      // The slice runs from the previous word's start, so it takes in punctuation that came as an
      // untimed run: "fine", "." and " So" give "fine." before the third.
      if (endsSentence(std::string_view(joined).substr(from, words[k].at - from))) {
        sentenceStarts.insert(k);
      }
    }
    VoiceTurns::Splits split = VoiceTurns::splitPoints(starts, sentenceStarts, s1, marks);
    splits = std::move(split.splits);
    afterTurn0 = afterTurn0 || split.startsAtTurn;
    nextAfterTurn_ = split.nextStartsAtTurn;
  }

  std::map<size_t, int64_t> cutAt(cuts.begin(), cuts.end());
  std::set<size_t> inner(splits.begin(), splits.end());
  // The set sorts the indices and merges a cut and a turn at the same word. Five words with a cut
  // at 2 and a turn at 4 give the boundaries 0, 2, 4, 5. With no timed words they are 0, 0: one
  // piece over the whole range.
  for (const auto& [index, end] : cutAt) inner.insert(index);
  std::vector<size_t> boundaries{0};
  boundaries.insert(boundaries.end(), inner.begin(), inner.end());
  boundaries.push_back(words.size());

  Lines lines;
  for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const size_t a = boundaries[i];
    const size_t b = boundaries[i + 1];
    const bool first = i == 0;
    const bool last = b == words.size();
    const int64_t pieceStart = first ? s0 : words[a].start;
    int64_t pieceEnd = s1;
    if (!last) {
      auto cut = cutAt.find(b);
      // At a cut the piece stops at the recorded end if that comes before the next word; at a turn
      // it runs up to that word.
      pieceEnd = cut != cutAt.end() ? std::min(words[b].start, cut->second) : words[b].start;
    }
    std::string pieceText = text;
    if (!cutAt.empty() || !splits.empty()) {
      // The outer pieces reach to the edges of the text, so untimed runs before the first word or
      // after the last are not lost.
      const size_t from = first ? 0 : words[a].at;
      const size_t to = last ? joined.size() : words[b].at;
      pieceText = SpeechText::oneLine(std::string_view(joined).substr(from, to - from));
    }
    if (pieceText.empty()) continue;

    TranscribedLine line;
    line.channel = channel;
    line.text = std::move(pieceText);
    uint64_t atLast = 0;
    {
      std::lock_guard lock(lock_);
      for (size_t k = a; k < b; ++k) {
        const int64_t tStart = callTime(words[k].start).t;
        // `end` is exclusive, so the word's last sample is looked up; the maximum keeps a word
        // from ending before it starts.
        const int64_t tEnd = std::max(tStart, callTime(words[k].end - 1).t + kFrameMs);
        line.words.push_back({words[k].text, tStart, tEnd});
      }
      line.tStart = callTime(pieceStart).t;
      const CallTimes::Entry lastEntry = callTime(pieceEnd - 1);
      line.tEnd = std::max(line.tStart, lastEntry.t + kFrameMs);
      atLast = lastEntry.at;
    }
    std::vector<VoiceLabel> labels;
    if (labeler_) {
      std::vector<float> audio, before, after;
      {
        std::lock_guard lock(lock_);
        // The samples are copied out under the lock so that the labelling can run without it.
        // `before` and `after` ask for one second on either side.
        audio = heardSamples(pieceStart, pieceEnd);
        before = heardSamples(pieceStart - rate_, pieceStart);
        after = heardSamples(pieceEnd, pieceEnd + rate_);
      }
      const bool afterTurn = first ? afterTurn0 : std::ranges::binary_search(splits, a);
      // A later piece follows the one before it unless a recorded end parted them; a voice turn
      // alone does not break the utterance.
      const bool follows = first ? continues : !cutAt.contains(a);
      SpeakerLabeler::Labelled labelled =
          labeler_->label(audio, line.tStart, line.tEnd, afterTurn, follows, before, after);
      line.speaker = labelled.verdict.speaker;
      line.voiceScore = labelled.verdict.score;
      line.voice = labelled.verdict.voice;
      line.voiceAlike = labelled.verdict.alike;
      for (const SpeakerLabeler::Relabel& relabel : labelled.relabels) {
        labels.push_back({channel, relabel.voice, relabel.speaker, relabel.into});
      }
    }
    // After the labelling, which the line waited for too.
    line.lagMs = atLast != 0 ? static_cast<int64_t>(uptime() - atLast) / 1000000 : 0;
    lines.push_back({std::move(line), std::move(labels)});
  }
  // Must come after the loop, which still looks up call times and heard audio in this range.
  forget(s1);
  return lines;
}

}  // namespace brimlow
