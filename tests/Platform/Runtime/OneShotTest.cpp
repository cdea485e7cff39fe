/*
 * Checks the one-time hand-off between a producer and a waiter: the first of settle, fail, cancel
 * or a settleAfter deadline decides the outcome, and a settle or cancel that comes later returns
 * false. Copies of a shot share that outcome, so the tests give one copy to another thread or a
 * coroutine and keep their own. Waiters are tried both as blocked threads and as tasks suspended
 * on a RunLoop.
 */
#include "Platform/Runtime/OneShot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <string>
#include <thread>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::rt {
namespace {

TEST(RuntimeOneShot, FirstSideWinsWhicheverItIs) {
  struct Case {
    bool resultFirst;
    int expected;
  };
  // With resultFirst true, settle(7) wins, settle(-1) and cancel are refused and wait gives 7;
  // with false the same steps give -1.
  for (Case c : {Case{true, 7}, Case{false, -1}}) {
    OneShot<int> shot;
    auto result = [&] { return shot.settle(7); };
    auto timeout = [&] { return shot.settle(-1); };
    EXPECT_TRUE(c.resultFirst ? result() : timeout());
    EXPECT_FALSE(c.resultFirst ? timeout() : result());
    EXPECT_FALSE(shot.cancel());
    EXPECT_EQ(shot.wait(), c.expected);
  }
}

TEST(RuntimeOneShot, RaceBetweenResultAndTimeoutIsSettledExactlyOnce) {
  for (int round = 0; round < 200; ++round) {
    OneShot<std::string> shot;
    std::latch start(2);
    std::atomic<int> wins = 0;
    std::string winner;
    auto side = [&](std::string value) {
      // Holds each thread until both have arrived, so the one created first gets no head start and
      // the two settle calls can really overlap.
      start.arrive_and_wait();
      if (shot.settle(value)) {
        ++wins;
        winner = value;  // only the winner writes
      }
    };
    std::thread result(side, "result");
    std::thread timeout(side, "timeout");
    result.join();
    timeout.join();
    ASSERT_EQ(wins, 1);
    ASSERT_EQ(shot.wait(), winner);
  }
}

TEST(RuntimeOneShot, TimeOutRacingAResultIsSettledExactlyOnce) {
  using namespace std::chrono_literals;
  for (int round = 0; round < 200; ++round) {
    OneShot<int> shot;
    // Odd rounds use no delay and even ones 50 µs, so either side may win. The return value of
    // settle says which did, and wait must agree with it.
    shot.settleAfter(round % 2 ? 0ns : 50us, -1);  // the timer thread's side
    bool resultWon = shot.settle(7);
    ASSERT_EQ(shot.wait(), resultWon ? 7 : -1);
  }
  OneShot<int> unanswered;
  unanswered.settleAfter(1ms, -1);
  EXPECT_EQ(unanswered.wait(), -1);
}

TEST(RuntimeOneShot, ErrorsAndCancelReachTheWaiter) {
  OneShot<int> failed;
  failed.fail(std::make_exception_ptr(std::logic_error("bad")));
  EXPECT_THROW(failed.wait(), std::logic_error);

  OneShot<> cancelled;
  EXPECT_TRUE(cancelled.cancel());
  EXPECT_FALSE(cancelled.settle());
  EXPECT_THROW(cancelled.wait(), Cancelled);
}

TEST(RuntimeOneShot, WaitForReportsWhetherItSettled) {
  OneShot<int> shot;
  // A zero timeout only polls. The later one-hour wait returns at once because the settling thread
  // has been joined by then.
  EXPECT_FALSE(shot.waitFor(std::chrono::nanoseconds(0)));
  std::thread([shot] { shot.settle(3); }).join();
  EXPECT_TRUE(shot.waitFor(std::chrono::hours(1)));
  EXPECT_EQ(shot.wait(), 3);
}

// The shot is taken by value, so the coroutine keeps its own copy while suspended; loop, value and
// onLoop are references and must outlive the task.
Task<void> awaitShot(OneShot<int> shot, RunLoop& loop, int& value, bool& onLoop) {
  value = co_await shot;
  onLoop = loop.isCurrent();
}

TEST(RuntimeOneShot, AwaiterResumesOnItsExecutorWhenSettledFromAnotherThread) {
  RunLoop loop;
  OneShot<int> shot;
  int value = 0;
  bool onLoop = false;
  spawn(loop, awaitShot(shot, loop, value, onLoop));
  loop.runUntilIdle();  // the task is now suspended on the shot
  ASSERT_EQ(value, 0);

  std::thread([shot] { shot.settle(5); }).join();
  EXPECT_EQ(value, 0);  // the resumption waits for the loop
  EXPECT_EQ(loop.runUntilIdle(), 1u);
  EXPECT_EQ(value, 5);
  EXPECT_TRUE(onLoop);
}

Task<std::string> awaitCancelled(OneShot<int> shot) {
  try {
    co_await shot;
  } catch (const Cancelled& e) {
    co_return e.what();
  }
  co_return "settled";
}

TEST(RuntimeOneShot, CancelThrowsAtTheAwaiter) {
  RunLoop loop;
  OneShot<int> shot;
  // The cancel may land before or after the task reaches its co_await; both orders must throw
  // there.
  std::thread canceller([shot] { shot.cancel(); });
  EXPECT_EQ(blockingWait(loop, awaitCancelled(shot)), "cancelled");
  canceller.join();
}

}  // namespace
}  // namespace brimlow::rt
