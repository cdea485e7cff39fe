// Turning a final result into lines: cut at recorded utterance ends, timed through the
// timeline, with the held ends reported.
#include <algorithm>
#include <cmath>
#include <map>

#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BLCapture/Transcription/LineCuts.h"
#include "BLCapture/Transcription/SpeechText.h"

namespace brimlow {
namespace {

constexpr int64_t kFrameMs = 20;

struct ResultWord {
  size_t at = 0;  // byte offset of its run in the result text
  std::string text;
  int64_t start = 0;
  int64_t end = 0;
};

}  // namespace

DeviceTranscriber::Lines DeviceTranscriber::makeLines(const speech::SpeechResult& result,
                                                      int64_t channel) {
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
    offset += run.text.size();
  }
  std::vector<int64_t> starts;
  std::vector<int64_t> wordEnds;
  for (const ResultWord& word : words) {
    starts.push_back(word.start);
    wordEnds.push_back(word.end);
  }
  const int64_t margin = rate_ * 3 / 10;

  std::vector<std::pair<size_t, int64_t>> cuts;
  std::vector<std::array<int64_t, 3>> held;
  [[maybe_unused]] bool continues = false;
  OnHeld onHeld;
  {
    std::lock_guard lock(lock_);
    if (!words.empty() && lastWordStart_) {
      const int64_t from = *lastWordStart_;
      const int64_t to = words.front().start;
      continues =
          std::none_of(ends_.begin(), ends_.end(), [&](int64_t e) { return from <= e && e <= to; });
    }
    cuts = LineCuts::cutPoints(starts, ends_, margin);
    held = LineCuts::heldEnds(starts, wordEnds, ends_);
    if (!words.empty()) {
      const int64_t lastStart = words.back().start;
      std::erase_if(ends_, [&](int64_t e) { return e < lastStart; });
    }
    if (!held.empty()) heldCount_ += 1;
    if (!cuts.empty()) cutCount_ += 1;
    if (!held.empty()) onHeld = onHeld_;
  }
  if (onHeld) {
    auto ms = [this](int64_t samples) {
      return static_cast<int64_t>(std::llround(double(samples) * 1000.0 / double(rate_)));
    };
    for (const auto& h : held) onHeld(HeldEnd{ms(h[0]), ms(h[1]), ms(h[2])});
  }
  lastWordStart_ = words.empty() ? std::nullopt : std::optional<int64_t>(words.back().start);
  [[maybe_unused]] const bool afterTurn0 = std::exchange(nextAfterTurn_, false);

  std::map<size_t, int64_t> cutAt(cuts.begin(), cuts.end());
  std::vector<size_t> boundaries{0};
  for (const auto& [index, end] : cutAt) boundaries.push_back(index);
  boundaries.push_back(words.size());

  Lines lines;
  const uint64_t now = uptime();
  for (size_t i = 0; i + 1 < boundaries.size(); ++i) {
    const size_t a = boundaries[i];
    const size_t b = boundaries[i + 1];
    const bool first = i == 0;
    const bool last = b == words.size();
    const int64_t pieceStart = first ? s0 : words[a].start;
    int64_t pieceEnd = s1;
    if (!last) {
      auto cut = cutAt.find(b);
      pieceEnd = cut != cutAt.end() ? std::min(words[b].start, cut->second) : words[b].start;
    }
    std::string pieceText = text;
    if (!cutAt.empty()) {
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
        const int64_t tEnd = std::max(tStart, callTime(words[k].end - 1).t + kFrameMs);
        line.words.push_back({words[k].text, tStart, tEnd});
      }
      line.tStart = callTime(pieceStart).t;
      const CallTimes::Entry lastEntry = callTime(pieceEnd - 1);
      line.tEnd = std::max(line.tStart, lastEntry.t + kFrameMs);
      atLast = lastEntry.at;
    }
    line.lagMs = atLast != 0 ? static_cast<int64_t>(now - atLast) / 1000000 : 0;
    lines.push_back({std::move(line), {}});
  }
  forget(s1);
  return lines;
}

}  // namespace brimlow
