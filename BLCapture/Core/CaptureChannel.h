// One channel of a capture run: where its audio comes from, whose echo to remove from it, who
// transcribes it and how its voice gate is set up.
//
//   CaptureChannel microphone{0, std::string(kRoleMixed), micSource, 1, transcriber, true, {}};
//   CaptureChannel computer{1, std::string(kRoleThem), tapSource, {}, {}, false, 25};
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "BLCapture/Core/AudioSource.h"

namespace brimlow {

class ChannelTranscriber;

inline constexpr std::string_view kRoleMixed = "mixed";  // the microphone
inline constexpr std::string_view kRoleThem = "them";    // the computer's sound

struct CaptureChannel {
  int64_t index = 0;  // 0 the microphone, 1 the computer's sound
  std::string role;
  std::shared_ptr<AudioSource> source;
  std::optional<int64_t> echoReference;             // the channel whose audio is this one's echo
  std::shared_ptr<ChannelTranscriber> transcriber;  // none in the audio mode
  bool normalizeLevel = false;
  std::optional<int64_t> padFrames;

  bool operator==(const CaptureChannel&) const = default;
};

}  // namespace brimlow
