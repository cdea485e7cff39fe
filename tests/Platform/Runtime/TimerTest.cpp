#include "Platform/Runtime/Timer.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow::rt {
namespace {

using namespace std::chrono_literals;
using Clock = TimerQueue::Clock;

// A private queue driven by hand: deadlines are exact, nothing waits on real time.
class RuntimeTimerQueue : public testing::Test {
 protected:
  TimerHandle at(std::chrono::milliseconds offset, int id, Clock::duration repeat = {}) {
    return timers_.schedule(&loop_, t0_ + offset, repeat, [this, id] { fired_.push_back(id); });
  }
  std::optional<Clock::time_point> fireAt(std::chrono::milliseconds offset) {
    auto next = timers_.fireDue(t0_ + offset);
    loop_.runUntilIdle();
    return next;
  }

  const Clock::time_point t0_ = Clock::now();
  TimerQueue timers_;
  RunLoop loop_;
  std::vector<int> fired_;
};

TEST_F(RuntimeTimerQueue, FiresInDeadlineOrderOnItsExecutor) {
  at(30ms, 30);
  at(10ms, 10);
  at(20ms, 20);
  at(20ms, 21);  // same deadline: scheduling order
  at(15ms, 15).cancel();

  EXPECT_EQ(fireAt(5ms), t0_ + 10ms);
  EXPECT_TRUE(fired_.empty());
  EXPECT_EQ(fireAt(25ms), t0_ + 30ms);
  EXPECT_EQ(fired_, (std::vector<int>{10, 20, 21}));
  EXPECT_EQ(fireAt(30ms), std::nullopt);
  EXPECT_EQ(fired_, (std::vector<int>{10, 20, 21, 30}));
}

TEST_F(RuntimeTimerQueue, RepeatingTimerKeepsToItsBeatsUntilCancelled) {
  TimerHandle tick = at(10ms, 1, 10ms);
  EXPECT_EQ(fireAt(10ms), t0_ + 20ms);
  EXPECT_EQ(fireAt(23ms), t0_ + 30ms);  // late by 3 ms, yet the next beat stays on the grid
  EXPECT_EQ(fireAt(47ms), t0_ + 50ms);  // missed the beat at 40 ms: one tick, no burst
  EXPECT_EQ(fired_.size(), 3u);

  tick.cancel();
  EXPECT_EQ(fireAt(60ms), std::nullopt);
  EXPECT_EQ(fired_.size(), 3u);
}

TEST_F(RuntimeTimerQueue, CancelSkipsATickAlreadyPosted) {
  TimerHandle timer = at(10ms, 1);
  timers_.fireDue(t0_ + 10ms);  // posted to the loop, not yet run
  timer.cancel();
  loop_.runUntilIdle();
  EXPECT_TRUE(fired_.empty());
}

TEST(RuntimeTimerQueueWake, OnlyANewEarliestDeadlineWakesTheServingThread) {
  int wakes = 0;
  TimerQueue timers([&] { ++wakes; });
  const Clock::time_point t0 = Clock::now();
  struct Case {
    std::chrono::milliseconds deadline;
    int wakesAfter;
  };
  for (auto [deadline, wakesAfter] : {Case{30ms, 1}, Case{50ms, 1}, Case{30ms, 1}, Case{10ms, 2}}) {
    timers.schedule(nullptr, t0 + deadline, {}, [] {});
    EXPECT_EQ(wakes, wakesAfter) << "deadline " << deadline.count() << " ms";
  }
}

// The shared timer thread is held up for the whole test: ticks on a serial queue must not need it.
TEST(RuntimeTimer, SerialQueueFiresItsOwnTimersOnItsThread) {
  OneShot<void> holding, release;
  TimerQueue::shared().schedule(nullptr, Clock::now(), {}, [holding, release] {
    holding.settle();
    release.wait();
  });
  holding.wait();

  SerialQueue queue("test-timers");
  int ticks = 0;  // touched on the queue only
  bool onQueue = true;
  OneShot<void> threeTicks;
  TimerHandle tick = every(queue, 1ms, [&, threeTicks] {
    onQueue = onQueue && currentExecutor() == &queue;
    if (++ticks == 3) threeTicks.settle();
  });
  bool ticked = threeTicks.waitFor(30s);
  release.settle();
  tick.cancel();
  EXPECT_TRUE(ticked);
  EXPECT_TRUE(queue.sync([&] { return onQueue; }));
}

// Both timers come due while the queue is busy, so one wake posts both; the first cancels the
// second, whose tick is already queued and must be skipped.
TEST(RuntimeTimer, CancelOnAQueueSkipsItsTickAlreadyPosted) {
  SerialQueue queue("test-timers");
  OneShot<void> release, done;
  queue.post([release] { release.wait(); });
  TimerQueue& timers = *queue.ownTimers();
  const Clock::time_point due = Clock::now();
  TimerHandle second;
  bool secondRan = false;  // touched on the queue only
  timers.schedule(&queue, due, {}, [&] { second.cancel(); });
  second = timers.schedule(&queue, due, {}, [&] { secondRan = true; });
  timers.schedule(&queue, due, {}, [done] { done.settle(); });
  release.settle();
  done.wait();
  EXPECT_FALSE(queue.sync([&] { return secondRan; }));
}

TEST(RuntimeTimer, AnEarlierDeadlineCutsTheQueuesWaitShort) {
  SerialQueue queue("test-timers");
  TimerHandle far = after(queue, 1h, [] {});
  queue.sync([] {});  // the thread now waits for the far deadline
  OneShot<void> fired;
  after(queue, 1ms, [fired] { fired.settle(); });
  EXPECT_TRUE(fired.waitFor(30s));
  far.cancel();
}

TEST(RuntimeTimer, SharedTimerThreadPostsToTheExecutor) {
  RunLoop loop;
  int ticks = 0;
  bool onLoop = true;
  TimerHandle tick = every(loop, 1ms, [&] {
    onLoop = onLoop && loop.isCurrent();
    ++ticks;
  });
  after(loop, 5ms, [&] {
    tick.cancel();  // on the loop: no tick runs after this
    loop.quit();
  });
  loop.run();
  int ticksAtCancel = ticks;
  loop.runUntilIdle();
  EXPECT_EQ(ticks, ticksAtCancel);
  EXPECT_TRUE(onLoop);
}

}  // namespace
}  // namespace brimlow::rt
