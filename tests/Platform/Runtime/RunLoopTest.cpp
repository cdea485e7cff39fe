/*
 * Checks that a RunLoop takes jobs from other threads and runs them on the thread that serves it,
 * through run, runUntilIdle or blockingWait. A quit takes its place behind the jobs already
 * posted, so it can be called before run without losing them.
 */
#include "Platform/Runtime/RunLoop.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow::rt {
namespace {

// Joins the posters before returning, so all 4 × 100 jobs are queued by then. The jobs share count
// and lastThread without a lock because one thread serves the loop.
void postFromForeignThreads(Executor& loop, int& count, std::thread::id& lastThread) {
  std::vector<std::thread> posters;
  for (int t = 0; t < 4; ++t) {
    posters.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        loop.post([&] {
          ++count;
          lastThread = std::this_thread::get_id();
        });
      }
    });
  }
  for (auto& thread : posters) thread.join();
}

TEST(RuntimeRunLoop, RunsJobsPostedFromForeignThreadsOnTheServingThread) {
  RunLoop loop;
  int count = 0;
  std::thread::id ranOn;
  postFromForeignThreads(loop, count, ranOn);
  loop.quit();
  loop.run();
  EXPECT_EQ(count, 400);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

TEST(RuntimeRunLoop, QuitLetsEarlierJobsRunFirst) {
  RunLoop loop;
  std::vector<int> order;
  loop.post([&] { order.push_back(1); });
  loop.quit();
  loop.post([&] { order.push_back(2); });
  loop.run();
  EXPECT_EQ(order, std::vector<int>{1});
  // The job posted behind the quit was kept, and serving the loop again runs just that one.
  EXPECT_EQ(loop.runUntilIdle(), 1u);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
}

Task<bool> awaitWorkerResult(Executor& loop) {
  OneShot<int> shot;
  // Settles from a pool thread, so a true result shows that the await came back to the loop.
  WorkerPool::shared().post([shot] { shot.settle(1); });
  co_await shot;
  co_return loop.isCurrent();
}

TEST(RuntimeRunLoop, BlockingWaitServesAnIdleLoopAndResumesOnIt) {
  RunLoop loop;
  EXPECT_TRUE(blockingWait(loop, awaitWorkerResult(loop)));
}

TEST(RuntimeMainLoop, ForeignThreadsPostOntoTheMainLoop) {
  RunLoop& loop = mainLoop();
  EXPECT_EQ(&loop, &mainLoop());
  int count = 0;
  std::thread::id ranOn;
  postFromForeignThreads(loop, count, ranOn);
  EXPECT_TRUE(blockingWait(loop, awaitWorkerResult(loop)));
  EXPECT_EQ(count, 400);
  EXPECT_EQ(ranOn, std::this_thread::get_id());
}

}  // namespace
}  // namespace brimlow::rt
