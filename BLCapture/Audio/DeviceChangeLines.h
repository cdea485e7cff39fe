// The one log line a source says when its recording changes device, naming the devices:
//
//   "mic: recording Test Mic (testmic)"                          (there was none)
//   "mic: Headset (headset) is gone; recording Test Mic (testmic)"
//   "mic: recording Headset (headset) in place of Test Mic (testmic)"
//   "mic: Headset (headset) is gone; no microphone is left, the channel is silent"
#pragma once

#include <string>

namespace brimlow::DeviceChangeLines {

inline std::string moved(const std::string& who, const std::string& before, const std::string& now,
                         bool beforeIsGone) {
  if (before.empty()) return who + ": recording " + now;
  if (beforeIsGone) return who + ": " + before + " is gone; recording " + now;
  return who + ": recording " + now + " in place of " + before;
}

// `kind` names what is missing ("microphone", "output").
inline std::string noneLeft(const std::string& who, const std::string& before,
                            const std::string& kind) {
  return who + ": " + before + " is gone; no " + kind + " is left, the channel is silent";
}

}  // namespace brimlow::DeviceChangeLines
