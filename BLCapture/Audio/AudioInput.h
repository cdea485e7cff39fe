// One audio input device as the shell sees it: the id to record, the unique id the shell names
// it by, its name, its input volume when known, and whether it is the system's default.
//
//   if (input.silenced()) log("microphone: " + input.name + ", at zero volume");
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace brimlow {

struct AudioInput {
  uint32_t id = 0;
  std::string uid;
  std::string name;
  // 0 to 1; absent when the device gives none.
  std::optional<float> volume;
  bool isSystemDefault = false;

  bool silenced() const { return volume && *volume == 0.0f; }

  friend bool operator==(const AudioInput&, const AudioInput&) = default;
};

}  // namespace brimlow
