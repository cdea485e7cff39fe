// The one thing a channel pipeline reports to its owner.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "BLCapture/Core/EncodedFrame.h"

namespace brimlow {

namespace ChannelEvents {

struct Frame {
  EncodedFrame frame;
  bool operator==(const Frame&) const = default;
};
// An utterance of a channel without a transcriber ended; seq is its last packet's number.
struct UtteranceEnd {
  int64_t channel = 0;
  int64_t seq = 0;
  int64_t t = 0;
  bool operator==(const UtteranceEnd&) const = default;
};
struct Level {
  int64_t channel = 0;
  float rms = 0;
  bool operator==(const Level&) const = default;
};
// One 20 ms gate frame was handed to the transcriber.
struct Speech {
  int64_t channel = 0;
  int64_t t = 0;
  bool operator==(const Speech&) const = default;
};
struct Speaking {
  int64_t channel = 0;
  int64_t t = 0;
  std::string text;
  std::optional<std::string> speaker;
  bool operator==(const Speaking&) const = default;
};
struct Words {
  int64_t channel = 0;
  int64_t t = 0;
  std::string text;
  bool quiet = false;
  std::optional<std::string> speaker;
  bool operator==(const Words&) const = default;
};

}  // namespace ChannelEvents

using ChannelEvent =
    std::variant<ChannelEvents::Frame, ChannelEvents::UtteranceEnd, ChannelEvents::Level,
                 ChannelEvents::Speech, ChannelEvents::Speaking, ChannelEvents::Words>;

}  // namespace brimlow
