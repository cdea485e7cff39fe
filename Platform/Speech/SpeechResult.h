// What an analyzer reports: results that are volatile (its current guess, replaced by the
// next) or final (settled text), each a list of text runs over a time range. With audio time
// ranges on, every word run carries its own range; spaces between words are runs without one.
//
//   for (const speech::TextRun& run : result.runs)
//     if (run.audioTimeRange) words.push_back({run.text, run.audioTimeRange->start});
#pragma once

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "Platform/Speech/MediaTime.h"

namespace brimlow::speech {

struct TextRun {
  std::string text;  // UTF-8
  std::optional<TimeRange> audioTimeRange;

  friend bool operator==(const TextRun&, const TextRun&) = default;
};

struct SpeechResult {
  bool isFinal = false;
  std::vector<TextRun> runs;
  TimeRange range;

  // The runs' texts joined.
  std::string text() const {
    std::string joined;
    for (const TextRun& run : runs) joined += run.text;
    return joined;
  }
  friend bool operator==(const SpeechResult&, const SpeechResult&) = default;
};

// The error that ended a module's results early; always the last item of its stream.
struct SpeechFailure {
  std::string description;
};

using ResultItem = std::variant<SpeechResult, SpeechFailure>;

}  // namespace brimlow::speech
