// The texts of a session's five-second report: one summary per channel and, when the echo
// canceller has something to say, its part.
//
//   std::string text = SessionReport::channelSummary("mixed", tally, 12.0f);
//   text += SessionReport::echoPart(*canceller->report());
//   // "mixed: 250 chunks / 240000 samples in, 0 frames sent, peak 0.43, gain +12 dB; echo: ..."
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "BLCapture/Audio/EchoCanceller.h"

namespace brimlow {

// What one channel did in the current report period.
struct ChannelTally {
  int64_t chunks = 0;   // buffers its source delivered
  int64_t samples = 0;  // samples in them
  int64_t frames = 0;   // frames counted as sent
  float peak = 0;       // highest meter value while not paused

  bool operator==(const ChannelTally&) const = default;
};

namespace SessionReport {

inline constexpr std::string_view kNoCanceller =
    "echo: WebRTC's processor could not be made; the microphone goes as it is";

// `gainDB` only for a channel with a level control.
std::string channelSummary(std::string_view role, const ChannelTally& tally,
                           std::optional<float> gainDB);
// Begins with "; " so it follows the channel summaries directly.
std::string echoPart(const EchoCanceller::Report& report);

}  // namespace SessionReport
}  // namespace brimlow
