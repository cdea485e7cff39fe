/*
 * Runs the system clock's repeating timer on a serial queue and checks that no tick follows a
 * cancel.
 */
#include "BLCapture/Core/SessionClock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>

#include "Platform/Runtime/SerialQueue.h"

namespace brimlow {
namespace {

TEST(SystemSessionClock, TicksOnItsExecutorUntilCancelled) {
  rt::SerialQueue queue("test ticks");
  std::latch threeTicks(3);
  std::atomic<int> ticks{0};
  SessionClock::Cancel cancel =
      SessionClock::system()->every(queue, std::chrono::milliseconds(1), [&] {
        // Ticks go on after the third, and counting a latch down below zero is undefined.
        if (++ticks <= 3) threeTicks.count_down();
      });
  threeTicks.wait();
  cancel();
  queue.sync([] {});  // a tick running as it was cancelled
  int afterStop = ticks.load();
  // Cancelling twice must be harmless.
  cancel();
  queue.sync([] {});
  EXPECT_EQ(ticks.load(), afterStop);
  EXPECT_GE(afterStop, 3);
}

}  // namespace
}  // namespace brimlow
