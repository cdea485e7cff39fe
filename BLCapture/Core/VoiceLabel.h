// What the labeller decided about a voice of a channel, and the transcriber's verdict on the
// voice being heard now.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "BLCapture/Core/NotTheirs.h"

namespace brimlow {

struct VoiceLabel {
  int64_t channel = 0;
  int64_t voice = 0;
  std::optional<std::string> speaker;
  std::optional<int64_t> into;

  bool operator==(const VoiceLabel&) const = default;
};

// Positions are analyzer sample positions.
struct HeardVoice {
  std::optional<std::string> speaker;
  int64_t from = 0;
  int64_t lineFrom = 0;
  std::optional<NotTheirs> notTheirs;

  bool operator==(const HeardVoice&) const = default;
};

}  // namespace brimlow
