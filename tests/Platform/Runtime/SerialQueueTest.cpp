/*
 * Checks that a SerialQueue runs its jobs in posting order, whether it has a thread to itself or
 * shares a QueueThread with another queue. The tests post jobs, then often read what they
 * collected through sync, which runs behind the jobs already posted, so the data needs no lock.
 * Destroying a queue first runs what it still holds.
 */
#include "Platform/Runtime/SerialQueue.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

namespace brimlow::rt {
namespace {

TEST(RuntimeSerialQueue, RunsEachProducersJobsInPostingOrder) {
  SerialQueue queue("test-serial");
  std::vector<std::pair<int, int>> ran;  // touched on the queue only
  std::vector<std::thread> producers;
  for (int producer = 0; producer < 4; ++producer) {
    producers.emplace_back([&, producer] {
      // Copies producer and i because the job may run after the loop has moved on or ended; queue
      // and ran outlive the jobs and go by reference.
      for (int i = 0; i < 500; ++i) queue.post([&, producer, i] { ran.emplace_back(producer, i); });
    });
  }
  for (auto& thread : producers) thread.join();

  auto seen = queue.sync([&] { return ran; });
  ASSERT_EQ(seen.size(), 2000u);
  // Holds the sequence number due next from each producer. Producers may interleave, so (0,0),
  // (2,0), (0,1) passes, while (0,1) ahead of (0,0) fails.
  std::vector<int> next(4, 0);
  for (auto [producer, i] : seen) EXPECT_EQ(i, next[producer]++);
}

TEST(RuntimeSerialQueue, SyncRunsOnTheQueueAndHandsBackResultOrError) {
  SerialQueue queue("test-serial");
  EXPECT_EQ(queue.sync([] { return 6 * 7; }), 42);
  EXPECT_TRUE(queue.sync([&] { return queue.isCurrent() && currentExecutor() == &queue; }));
  EXPECT_FALSE(queue.isCurrent());

  int touched = 0;
  queue.sync([&] { touched = 1; });
  EXPECT_EQ(touched, 1);

  EXPECT_THROW(queue.sync([]() -> int { throw std::runtime_error("boom"); }), std::runtime_error);
  EXPECT_EQ(queue.sync([] { return 1; }), 1);  // the queue survives a throwing job
}

TEST(RuntimeSerialQueue, DestructionRunsWhatIsQueued) {
  int count = 0;
  {
    SerialQueue queue("test-serial");
    for (int i = 0; i < 100; ++i) queue.post([&] { ++count; });
  }
  EXPECT_EQ(count, 100);
}

TEST(RuntimeSerialQueue, QueuesSharingAThreadKeepTheirOwnOrderAndIdentity) {
  auto thread = std::make_shared<QueueThread>("test-shared");
  // With one thread under both queues, a thread id cannot tell them apart; isCurrent has to go by
  // the queue whose job is running.
  SerialQueue first(thread), second(thread);
  std::vector<int> ranFirst, ranSecond;  // each touched on its queue only
  std::vector<std::thread::id> threads;  // touched on the shared thread only
  std::thread producer([&] {
    for (int i = 0; i < 500; ++i) {
      first.post([&, i] {
        EXPECT_TRUE(first.isCurrent());
        EXPECT_FALSE(second.isCurrent());
        ranFirst.push_back(i);
        threads.push_back(std::this_thread::get_id());
      });
    }
  });
  for (int i = 0; i < 500; ++i) second.post([&, i] { ranSecond.push_back(i); });
  // All 500 jobs of first must be posted before the sync below copies ranFirst, or the copy could
  // come up short.
  producer.join();
  EXPECT_TRUE(second.sync([&] { return currentExecutor() == &second; }));

  std::vector<int> expected(500);
  for (int i = 0; i < 500; ++i) expected[i] = i;
  EXPECT_EQ(first.sync([&] { return ranFirst; }), expected);
  EXPECT_EQ(second.sync([&] { return ranSecond; }), expected);
  const auto shared = second.sync([] { return std::this_thread::get_id(); });
  for (auto id : threads) EXPECT_EQ(id, shared);
}

TEST(RuntimeSerialQueue, DestroyingASharingQueueRunsItsJobsWhileTheOtherGoesOn) {
  auto thread = std::make_shared<QueueThread>("test-shared");
  SerialQueue stays(thread);
  int count = 0;
  {
    SerialQueue leaves(thread);
    for (int i = 0; i < 100; ++i) leaves.post([&] { ++count; });
  }
  // Readable without a lock, as the destructor of leaves has run its 100 jobs by now. The shared
  // thread must go on afterwards, since stays still needs it.
  EXPECT_EQ(count, 100);
  EXPECT_EQ(stays.sync([] { return 7; }), 7);
}

TEST(RuntimeSerialQueueDeathTest, SyncFromTheQueuesThreadAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner sync would wait for a job that cannot start until the outer one ends, so it has to
  // abort instead of hanging.
  EXPECT_DEATH(
      {
        SerialQueue queue("test-serial");
        queue.sync([&] { queue.sync([] {}); });
      },
      "sync called from the queue's thread");
  EXPECT_DEATH(
      {
        auto thread = std::make_shared<QueueThread>("test-shared");
        SerialQueue first(thread);
        SerialQueue second(thread);
        first.sync([&] { second.sync([] {}); });  // the shared thread would wait for itself
      },
      "sync called from the queue's thread");
}

}  // namespace
}  // namespace brimlow::rt
