/*
 * Checks that sleepFor brings the sleeper back to its own executor and reports true when the time
 * ran out, false when a stop request ended the sleep.
 */
#include "Platform/Runtime/Sleep.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow::rt {
namespace {

using namespace std::chrono_literals;

Task<std::pair<bool, bool>> sleepOn(Executor& home, std::chrono::nanoseconds duration,
                                    std::stop_token stop) {
  Task<bool> sleeping = sleepFor(duration, stop);
  bool slept = co_await sleeping;
  co_return std::pair{slept, home.isCurrent()};
}

TEST(RuntimeSleep, CompletesOnTheSleepersExecutor) {
  SerialQueue queue("test-sleep");
  EXPECT_EQ(blockingWait(queue, sleepOn(queue, 1ms, {})), std::pair(true, true));
}

TEST(RuntimeSleep, StopRequestCutsItShort) {
  RunLoop loop;
  std::stop_source stop;
  auto result = launch(loop, sleepOn(loop, std::chrono::hours(1), stop.get_token()));
  loop.runUntilIdle();  // asleep now
  // Still unsettled here, so the stop below interrupts a sleep that is under way.
  EXPECT_FALSE(result.isSettled());

  std::thread([&] { stop.request_stop(); }).join();
  loop.runUntilIdle();
  EXPECT_EQ(result.wait(), std::pair(false, true));
}

TEST(RuntimeSleep, AlreadyStoppedReturnsAtOnce) {
  std::stop_source stop;
  // The stop comes before the sleep starts, and the hour-long duration would turn a missed stop
  // into an obvious hang.
  stop.request_stop();
  RunLoop loop;
  EXPECT_EQ(blockingWait(loop, sleepOn(loop, std::chrono::hours(1), stop.get_token())),
            std::pair(false, true));
}

}  // namespace
}  // namespace brimlow::rt
