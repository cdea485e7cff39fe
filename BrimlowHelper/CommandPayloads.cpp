/*
 * Reads command payloads in two stages, conversion first and the wire's limits second.
 * payloadObject turns the bytes into an object, and the FromJSON readers look up each key through
 * member and pass it to a typed helper that answers with nothing when the type is wrong. The
 * reader then picks a default, drops the setting or gives up the whole request. The wireProblem
 * overloads later test the converted numbers, so a number that is readable but too large is
 * reported in words instead of being replaced by a default.
 */
#include "BrimlowHelper/CommandPayloads.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>

#include "BLCapture/Transcription/SpeakerLabeler.h"
#include "BrimlowHelper/NumberText.h"
#include "BrimlowHelper/Wire.h"

namespace brimlow {
namespace {

using nlohmann::json;

// 2^63 is exact as a double, while the largest int64_t, one less, would round up to it. That is
// why integer() tests the upper end with a strict less-than but includes -2^63.
constexpr double kTwoTo63 = 9223372036854775808.0;

// Returns a reference, so a missing key needs a null that outlives the call: the static one. Since
// null is not an object, lookups can be nested without checking each level.
const json& member(const json& object, const char* key) {
  static const json absent;
  if (!object.is_object()) return absent;
  auto found = object.find(key);
  return found == object.end() ? absent : *found;
}

// A whole number that fits int64, whether written 20 or 20.0.
std::optional<int64_t> integer(const json& value) {
  // Must come before the signed test: is_number_integer() is also true for unsigned values, and
  // 9223372036854775808 read there as int64_t would come out negative.
  if (value.is_number_unsigned()) {
    uint64_t whole = value.get<uint64_t>();
    if (whole > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(whole);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double number = value.get<double>();
    // 20.0 gives 20, 20.5 fails the trunc test and 1e30 fails the range test. The range has to be
    // checked before the cast, because converting a double that does not fit is undefined.
    if (std::isfinite(number) && number == std::trunc(number) && number >= -kTwoTo63 &&
        number < kTwoTo63) {
      return static_cast<int64_t>(number);
    }
  }
  return std::nullopt;
}

// Accepts whole numbers too, so a threshold written 1 reads as 1.0.
std::optional<double> number(const json& value) {
  if (!value.is_number()) return std::nullopt;
  return value.get<double>();
}

// Rounds to the nearest float; beyond the float range that is an infinity, never undefined.
float toFloat(double value) {
  if (std::fabs(value) > std::numeric_limits<float>::max()) {
    constexpr float kInfinity = std::numeric_limits<float>::infinity();
    return value > 0 ? kInfinity : -kInfinity;
  }
  return static_cast<float>(value);
}

std::optional<bool> boolean(const json& value) {
  if (!value.is_boolean()) return std::nullopt;
  return value.get<bool>();
}

std::optional<std::string> text(const json& value) {
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

float floatOr(const json& object, const char* key, float fallback) {
  auto value = number(member(object, key));
  return value ? toFloat(*value) : fallback;
}

double doubleOr(const json& object, const char* key, double fallback) {
  return number(member(object, key)).value_or(fallback);
}

// One element that is not a number rejects the whole vector; skipping it would shift the later
// components to wrong positions.
std::optional<std::vector<float>> printVector(const json& value) {
  if (!value.is_array() || value.empty()) return std::nullopt;
  std::vector<float> vector;
  vector.reserve(value.size());
  for (const json& element : value) {
    auto component = number(element);
    if (!component) return std::nullopt;
    vector.push_back(toFloat(*component));
  }
  return vector;
}

// Reports just the first bad entry, in ascending channel order, since StartSeqs is a sorted map.
std::optional<std::string> seqsProblem(const std::string& command, const StartSeqs& seqs) {
  for (const auto& [channel, seq] : seqs) {
    if (!Wire::fitsU32(seq)) {
      return "the " + command + " command's start_seqs gives channel " + std::to_string(channel) +
             " the number " + std::to_string(seq) + "; sequence numbers run from 0 to 4294967295";
    }
  }
  return std::nullopt;
}

// 4294967295 passes and 4294967296 is refused.
std::optional<std::string> startMsProblem(const std::string& command, int64_t startMs) {
  if (startMs <= Wire::kU32Max) return std::nullopt;
  return "the " + command + " command's start_ms " + std::to_string(startMs) +
         " is later than the wire's times go (4294967295 ms)";
}

}  // namespace

json payloadObject(std::span<const uint8_t> payload) {
  // The last argument turns exceptions off: invalid or empty input yields a discarded value, which
  // is not an object and so becomes {} below.
  json parsed = json::parse(payload.begin(), payload.end(), nullptr, false);
  if (!parsed.is_object()) return json::object();
  return parsed;
}

OpenRequest openRequestFromJSON(const json& object) {
  OpenRequest request;
  request.micUID = text(member(object, "mic"));
  request.transcribe = boolean(member(object, "transcribe")).value_or(false);
  request.voices = voicesRequestFromJSON(member(object, "voices"));
  // An absent or non-text key is an empty optional, which compares unequal to the word, so relay
  // stays false.
  request.relay = text(member(object, "transcriber")) == "shell";
  auto quietMs = integer(member(object, "other_side_quiet_ms"));
  // A value outside the range is dropped, not clamped: 300 is kept, 299 leaves the field empty.
  if (quietMs && *quietMs >= 300 && *quietMs <= 1000) request.otherSideQuietMs = quietMs;
  request.appleFinishes = boolean(member(object, "apple_finish")).value_or(false);
  return request;
}

// Channel, a non-empty model and a print with a usable vector are required; without any one of
// them there is no request at all. The remaining keys fall back to defaults one by one.
std::optional<VoicesRequest> voicesRequestFromJSON(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto channel = integer(member(value, "channel"));
  if (!channel) return std::nullopt;
  auto model = text(member(value, "model"));
  if (!model || model->empty()) return std::nullopt;
  const json& print = member(value, "print");
  if (!print.is_object()) return std::nullopt;
  auto vector = printVector(member(print, "vector"));
  if (!vector) return std::nullopt;

  VoicesRequest request;
  request.channel = *channel;
  request.modelPath = *model;
  request.print.vector = std::move(*vector);
  request.print.matchThreshold = floatOr(print, "matchThreshold", 0.5f);
  request.print.rejectThreshold = floatOr(print, "rejectThreshold", 0.3f);
  request.print.youMargin = floatOr(print, "youMargin", 0.1f);
  request.print.minLabelSeconds = doubleOr(print, "minLabelSeconds", 2.5);
  request.print.maxLabelSeconds = doubleOr(print, "maxLabelSeconds", 30);
  // This threshold, mergeThreshold and followSeconds are read from the print object, although they
  // are stored beside the print and not in it.
  request.shortJoinThreshold = floatOr(print, "shortJoinThreshold", 0.3f);
  request.mergeAt = floatOr(print, "mergeThreshold", 0.55f);
  request.followSeconds = doubleOr(print, "followSeconds", 3);
  // Voice numbers count up from here: kept far from where they could overflow.
  int64_t firstVoice = integer(member(value, "first_voice")).value_or(1);
  // 0 or a negative number becomes 1, and anything above the labeler's limit becomes that limit.
  request.firstVoice = std::clamp<int64_t>(firstVoice, 1, SpeakerLabeler::kLargestFirstVoice);
  return request;
}

std::optional<StartArguments> startArgumentsFromJSON(const json& object) {
  auto frameMs = integer(member(object, "frame_ms"));
  if (!frameMs) return std::nullopt;
  StartArguments start;
  start.frameMs = *frameMs;
  if (auto mode = text(member(object, "mode"))) {
    // An unknown mode word is treated like a missing one and gives audio.
    start.mode = CaptureCommand::parseMode(*mode).value_or(CaptureCommand::Mode::audio);
  }
  start.startMs = integer(member(object, "start_ms")).value_or(0);
  start.startSeqs = startSeqsFromJSON(member(object, "start_seqs"));
  return start;
}

SwitchMicrophoneArguments switchMicrophoneArgumentsFromJSON(const json& object) {
  SwitchMicrophoneArguments change;
  change.mic = text(member(object, "mic"));
  change.startMs = integer(member(object, "start_ms")).value_or(0);
  change.startSeqs = startSeqsFromJSON(member(object, "start_seqs"));
  return change;
}

StartSeqs startSeqsFromJSON(const json& value) {
  StartSeqs seqs;
  if (!value.is_object()) return seqs;
  for (const auto& [key, entry] : value.items()) {
    auto channel = parseInteger(key);
    auto seq = integer(entry);
    // A bad key or number loses just its own entry; the other channels keep theirs.
    if (!channel || !seq) continue;
    auto [place, added] = seqs.emplace(*channel, *seq);
    // emplace leaves an existing entry untouched, so the larger number is written by hand: "1": 5
    // with "+1": 9 gives channel 1 the number 9, whichever comes first.
    if (!added) place->second = std::max(place->second, *seq);
  }
  return seqs;
}

// Checks frame_ms, then start_ms, then the sequence numbers, and returns the first problem found.
std::optional<std::string> wireProblem(const StartArguments& start) {
  if (!Wire::fitsU32(start.frameMs)) {
    return "the start command's frame_ms " + std::to_string(start.frameMs) +
           " does not fit the started packet (0 to 4294967295)";
  }
  if (auto problem = startMsProblem("start", start.startMs)) return problem;
  return seqsProblem("start", start.startSeqs);
}

std::optional<std::string> wireProblem(const SwitchMicrophoneArguments& change) {
  if (auto problem = startMsProblem("switch-microphone", change.startMs)) return problem;
  return seqsProblem("switch-microphone", change.startSeqs);
}

}  // namespace brimlow
