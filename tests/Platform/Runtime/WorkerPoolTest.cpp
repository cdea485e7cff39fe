/*
 * Checks that a WorkerPool runs its jobs on its own threads and that shared hands out one and the
 * same pool.
 */
#include "Platform/Runtime/WorkerPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>

namespace brimlow::rt {
namespace {

TEST(RuntimeWorkerPool, RunsEveryJobOnItsThreads) {
  std::atomic<int> onPool = 0;
  {
    WorkerPool pool(3, "test-pool");
    std::latch done(300);
    for (int i = 0; i < 300; ++i) {
      pool.post([&] {
        // Counts before count_down, so once wait returns all 300 increments have been made.
        if (pool.isCurrent()) ++onPool;
        done.count_down();
      });
    }
    done.wait();
  }
  EXPECT_EQ(onPool, 300);
}

TEST(RuntimeWorkerPool, SharedPoolIsOneAndServes) {
  EXPECT_EQ(&WorkerPool::shared(), &WorkerPool::shared());
  std::latch done(1);
  WorkerPool::shared().post([&] { done.count_down(); });
  done.wait();
}

}  // namespace
}  // namespace brimlow::rt
