// The settings the shell's open, start and switch-microphone commands carry as JSON, read
// leniently: a payload that is not a JSON object counts as {}, and a key of the wrong type
// counts as absent and takes its default. The readers never fail.
//
//   OpenRequest request = openRequestFromJSON(payloadObject(payload));
//   if (auto start = startArgumentsFromJSON(payloadObject(payload))) {
//     if (auto problem = wireProblem(*start)) refuse("failed: " + *problem);
//   }
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "BLCapture/Transcription/SpeakerPrint.h"
#include "BrimlowHelper/CaptureMode.h"

namespace brimlow {

// What is needed to label the microphone's voices.
struct VoicesRequest {
  int64_t channel = 0;
  std::string modelPath;  // never empty
  SpeakerPrint print;
  float shortJoinThreshold = 0.3f;
  float mergeAt = 0.55f;
  double followSeconds = 3;
  int64_t firstVoice = 1;  // 1 to 10^9

  bool operator==(const VoicesRequest&) const = default;
};

struct OpenRequest {
  std::optional<std::string> micUID;
  bool transcribe = false;
  std::optional<VoicesRequest> voices;
  bool relay = false;                       // the shell's own transcriber
  std::optional<int64_t> otherSideQuietMs;  // only 300...1000
  bool appleFinishes = false;

  bool operator==(const OpenRequest&) const = default;
};

// Channel number → the first sequence number of that channel's packets.
using StartSeqs = std::map<int64_t, int64_t>;

struct StartArguments {
  int64_t frameMs = 0;
  CaptureCommand::Mode mode = CaptureCommand::Mode::audio;
  int64_t startMs = 0;
  StartSeqs startSeqs;

  bool operator==(const StartArguments&) const = default;
};

struct SwitchMicrophoneArguments {
  std::optional<std::string> mic;
  int64_t startMs = 0;
  StartSeqs startSeqs;

  bool operator==(const SwitchMicrophoneArguments&) const = default;
};

// The payload as a JSON object; {} when it is not valid JSON or not an object.
nlohmann::json payloadObject(std::span<const uint8_t> payload);

// The readers take any JSON value; a missing value is passed as null.
OpenRequest openRequestFromJSON(const nlohmann::json& object);
std::optional<VoicesRequest> voicesRequestFromJSON(const nlohmann::json& value);
// Nothing when "frame_ms" is missing.
std::optional<StartArguments> startArgumentsFromJSON(const nlohmann::json& object);
SwitchMicrophoneArguments switchMicrophoneArgumentsFromJSON(const nlohmann::json& object);
// When two keys name one channel ("1" and "+1") the larger number wins, so that no sequence
// number is used twice.
StartSeqs startSeqsFromJSON(const nlohmann::json& value);

// The readers pass the shell's numbers on unchanged; these say, in a sentence, when one of
// them cannot be carried by the packets it would end up in.
std::optional<std::string> wireProblem(const StartArguments& start);
std::optional<std::string> wireProblem(const SwitchMicrophoneArguments& change);

}  // namespace brimlow
