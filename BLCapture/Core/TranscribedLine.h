// A finished line of a channel, with its timed words and, when voices are labelled, whose
// voice it was.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brimlow {

struct TranscribedLine {
  struct Word {
    std::string text;
    int64_t tStart = 0;
    int64_t tEnd = 0;

    bool operator==(const Word&) const = default;
  };

  int64_t channel = 0;
  int64_t tStart = 0;
  int64_t tEnd = 0;
  std::string text;
  int64_t lagMs = 0;
  std::vector<Word> words;
  std::optional<std::string> speaker;
  std::optional<float> voiceScore;
  std::optional<int64_t> voice;
  std::optional<float> voiceAlike;

  bool operator==(const TranscribedLine&) const = default;
};

}  // namespace brimlow
