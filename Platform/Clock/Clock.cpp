/*
 * Reads each system clock as a 64-bit nanosecond count; the clocks advance differently, so
 * subtract only stamps from the same one.
 */
#include "Platform/Clock/Clock.h"

#include <time.h>

namespace brimlow::Clock {
namespace {

uint64_t nanosOf(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  // 2 s and 5 ns give 2000000005.
  return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

}  // namespace

uint64_t rawNanos() {
  return nanosOf(CLOCK_MONOTONIC_RAW);
}

uint64_t hostTime() {
  return nanosOf(CLOCK_MONOTONIC);
}

double uptimeSeconds() {
  return double(hostTime()) / 1e9;
}

uint64_t continuousNanos() {
  return nanosOf(CLOCK_BOOTTIME);
}

}  // namespace brimlow::Clock
