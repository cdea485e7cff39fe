/*
 * Checks how a RunChecker decides whether its caller is in the right place. One built from a queue
 * answers for that queue, a default one binds at its first check, and one made by onLoop accepts
 * the loop's jobs as well as the thread that made it.
 */
#include "Platform/Runtime/RunChecker.h"

#include <gtest/gtest.h>

#include <thread>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/SerialQueue.h"

namespace brimlow::rt {
namespace {

TEST(RuntimeRunChecker, KnowsItsExecutor) {
  SerialQueue queue("test-checker");
  SerialQueue other("test-other");
  RunChecker onQueue(queue);
  EXPECT_FALSE(onQueue.isCurrent());
  EXPECT_TRUE(queue.sync([&] { return onQueue.isCurrent(); }));
  EXPECT_FALSE(other.sync([&] { return onQueue.isCurrent(); }));
}

TEST(RuntimeRunChecker, BindsWhereFirstCheckedAndAgainAfterDetach) {
  SerialQueue queue("test-checker");
  RunChecker checker;
  // On an unbound checker isCurrent also binds: this call ties it to the queue, so the next one,
  // from the test's thread, is false.
  EXPECT_TRUE(queue.sync([&] { return checker.isCurrent(); }));
  EXPECT_FALSE(checker.isCurrent());

  checker.detach();
  EXPECT_TRUE(checker.isCurrent());  // a plain thread: bound to the thread
  // Starts as true so that the check below fails unless the thread really stored false.
  bool onOtherThread = true;
  std::thread([&] { onOtherThread = checker.isCurrent(); }).join();
  EXPECT_FALSE(onOtherThread);
}

TEST(RuntimeRunChecker, ALoopsCheckerAlsoTakesTheThreadThatMadeItBetweenJobs) {
  RunLoop loop;
  SerialQueue other("test-other");
  const RunChecker onLoop = RunChecker::onLoop(loop);
  EXPECT_TRUE(onLoop.isCurrent());
  bool inJob = false;
  loop.post([&] { inJob = onLoop.isCurrent(); });
  loop.runUntilIdle();
  EXPECT_TRUE(inJob);
  EXPECT_FALSE(other.sync([&] { return onLoop.isCurrent(); }));
  bool onOtherThread = true;
  std::thread([&] { onOtherThread = onLoop.isCurrent(); }).join();
  EXPECT_FALSE(onOtherThread);
}

#ifdef BRIMLOW_RUN_CHECKS
TEST(RuntimeRunCheckerDeathTest, CheckAbortsOffItsExecutor) {
  // The threadsafe style runs the death statement in a freshly started test process, which matters
  // because the statement starts a thread.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        SerialQueue queue("test-checker");
        RunChecker onQueue(queue);
        BRIMLOW_CHECK_RUNS_ON(onQueue);
      },
      "called off the executor it must run on");
}
#endif

}  // namespace
}  // namespace brimlow::rt
