// When a captured buffer's first sample was taken, as the device layers report it.
//
//   uint64_t hostTime = time.hostTimeValid ? time.hostTime : 0;
#pragma once

#include <cstdint>

namespace brimlow {

struct AudioTime {
  // CLOCK_MONOTONIC nanoseconds.
  uint64_t hostTime = 0;
  bool hostTimeValid = false;

  static AudioTime at(uint64_t hostTime) { return {hostTime, hostTime != 0}; }
};

}  // namespace brimlow
