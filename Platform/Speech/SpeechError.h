// What the speech layer throws from its set-up and control calls; what() is the description
// shown to the user.
#pragma once

#include <stdexcept>
#include <string>

namespace brimlow::speech {

struct SpeechError : std::runtime_error {
  explicit SpeechError(const std::string& description) : std::runtime_error(description) {}
};

}  // namespace brimlow::speech
