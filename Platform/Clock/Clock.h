// The process's clocks, in one place so every time stamp names where it comes from: packets
// carry the raw monotonic clock, audio buffers carry host time.
//
//   uint64_t stamp = Clock::rawNanos();
//   double since = Clock::uptimeSeconds() - startedAt;
#pragma once

#include <cstdint>

namespace brimlow::Clock {

// CLOCK_MONOTONIC_RAW: not slewed by time adjustment; stamps packets.
uint64_t rawNanos();
// CLOCK_MONOTONIC: the time base of audio buffers and their host times.
uint64_t hostTime();
// CLOCK_MONOTONIC in seconds.
double uptimeSeconds();
// CLOCK_BOOTTIME: keeps counting while the machine sleeps.
uint64_t continuousNanos();

}  // namespace brimlow::Clock
