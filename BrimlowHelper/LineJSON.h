// The two JSON objects that travel inside packets: a finished line (line packets and the
// transcribe command's output) and a voice label (voiceLabel packets, also the end-of-run fold).
// Absent values are written as null; scores are 32-bit floats widened to 64 bits.
//
//   out.sendJSON(lineJSON(line), WireOut::Kind::line);
//   out.sendJSON(voiceLabelJSON(label), WireOut::Kind::voiceLabel);
#pragma once

#include <nlohmann/json.hpp>

#include "BLCapture/Core/TranscribedLine.h"
#include "BLCapture/Core/VoiceLabel.h"

namespace brimlow {

// "channel", "t_start", "t_end", "lag_ms", "text", "words" ([] when none), "speaker", "voice",
// "voice_score", "voice_alike".
nlohmann::json lineJSON(const TranscribedLine& line);

// "channel", "voice", "speaker", "into".
nlohmann::json voiceLabelJSON(const VoiceLabel& label);

}  // namespace brimlow
