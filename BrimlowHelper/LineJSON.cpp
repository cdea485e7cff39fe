/*
 * Builds the JSON objects for transcribed lines and voice labels, writing each key on every call,
 * so an absent optional shows as null through orNull instead of as a missing key.
 */
#include "BrimlowHelper/LineJSON.h"

#include <optional>

namespace brimlow {
namespace {

using nlohmann::json;

template <typename T>
json orNull(const std::optional<T>& value) {
  return value ? json(*value) : json(nullptr);
}

// Overload resolution prefers this to the template for a float score, so 0.1f is stored as the
// double 0.10000000149011612.
json orNull(const std::optional<float>& score) {
  return score ? json(static_cast<double>(*score)) : json(nullptr);
}

json wordsJSON(const std::vector<TranscribedLine::Word>& words) {
  // A default json would stay null when there are no words.
  json array = json::array();
  for (const auto& word : words) {
    array.push_back({{"text", word.text}, {"t_start", word.tStart}, {"t_end", word.tEnd}});
  }
  return array;
}

}  // namespace

json lineJSON(const TranscribedLine& line) {
  return {
      {"channel", line.channel},
      {"t_start", line.tStart},
      {"t_end", line.tEnd},
      {"lag_ms", line.lagMs},
      {"text", line.text},
      {"words", wordsJSON(line.words)},
      {"speaker", orNull(line.speaker)},
      {"voice", orNull(line.voice)},
      {"voice_score", orNull(line.voiceScore)},
      {"voice_alike", orNull(line.voiceAlike)},
  };
}

json voiceLabelJSON(const VoiceLabel& label) {
  return {
      {"channel", label.channel},
      {"voice", label.voice},
      {"speaker", orNull(label.speaker)},
      {"into", orNull(label.into)},
  };
}

}  // namespace brimlow
