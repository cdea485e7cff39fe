/*
 * Checks each Clock reading by taking the matching system clock just before and just after it and
 * expecting the reading to fall between the two.
 */
#include "Platform/Clock/Clock.h"

#include <gtest/gtest.h>

#include <time.h>

namespace brimlow {
namespace {

// The seconds are widened to 64 bits before the multiplication, so the product does not overflow.
uint64_t nanosOf(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return uint64_t(now.tv_sec) * 1'000'000'000u + uint64_t(now.tv_nsec);
}

TEST(Clock, EachReadsItsOwnClock) {
  struct Case {
    const char* name;
    clockid_t clock;
    uint64_t (*read)();
  };
  for (Case c : {Case{"raw", CLOCK_MONOTONIC_RAW, Clock::rawNanos},
                 Case{"host", CLOCK_MONOTONIC, Clock::hostTime},
                 Case{"continuous", CLOCK_BOOTTIME, Clock::continuousNanos}}) {
    SCOPED_TRACE(c.name);
    uint64_t before = nanosOf(c.clock);
    uint64_t reading = c.read();
    uint64_t after = nanosOf(c.clock);
    // Equal readings are allowed, since two calls can fall on the same tick.
    EXPECT_LE(before, reading);
    EXPECT_LE(reading, after);
  }
}

TEST(Clock, UptimeIsHostTimeInSeconds) {
  double before = double(Clock::hostTime()) / 1e9;
  double uptime = Clock::uptimeSeconds();
  double after = double(Clock::hostTime()) / 1e9;
  EXPECT_LE(before, uptime);
  EXPECT_LE(uptime, after);
  // Host time is read first, so the later boot clock reading cannot be below it.
  uint64_t host = Clock::hostTime();
  EXPECT_GE(Clock::continuousNanos(), host);  // the boot clock also counts suspended time
}

}  // namespace
}  // namespace brimlow
