/*
 * Checks that results and exceptions pass from a task to whoever awaits it, and that a task goes
 * on running on its own executor. blockingWait hands the outcome to the test; a spawned task has
 * no waiter, so what escapes it goes to the error reporter.
 */
#include "Platform/Runtime/Task.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/SerialQueue.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow::rt {
namespace {

Task<int> fortyOne() {
  co_return 41;
}

Task<void> noop() {
  co_return;
}

Task<int> fortyTwo() {
  Task<void> nothing = noop();
  co_await nothing;
  Task<int> asking = fortyOne();
  // co_await binds tighter than +, so this awaits 41 and then adds 1.
  co_return co_await asking + 1;
}

TEST(RuntimeTask, AwaitsNestedTasksForTheirResults) {
  SerialQueue queue("test-task");
  EXPECT_EQ(blockingWait(queue, fortyTwo()), 42);
  blockingWait(queue, noop());
}

Task<int> throwing() {
  Task<void> nothing = noop();
  co_await nothing;
  throw std::runtime_error("boom");
}

Task<std::string> catching() {
  try {
    Task<int> failing = throwing();
    co_await failing;
  } catch (const std::runtime_error& e) {
    co_return e.what();
  }
  co_return "nothing thrown";
}

TEST(RuntimeTask, ExceptionsPropagateToTheAwaiter) {
  SerialQueue queue("test-task");
  EXPECT_EQ(blockingWait(queue, catching()), "boom");
  EXPECT_THROW(blockingWait(queue, throwing()), std::runtime_error);
}

Task<bool> hopTo(Executor& other) {
  // From here the child runs on other and also ends there, so its parent has to be brought back to
  // its own executor.
  co_await resumeOn(other);
  co_return other.isCurrent();
}

Task<std::pair<bool, bool>> hopAndReturn(Executor& home, Executor& other) {
  Task<bool> hopping = hopTo(other);
  bool childOnOther = co_await hopping;
  co_return std::pair{childOnOther, home.isCurrent()};
}

TEST(RuntimeTask, ResumesOnItsOwnExecutorAfterAChildMovedAway) {
  SerialQueue home("test-home");
  SerialQueue other("test-other");
  auto [childOnOther, backHome] = blockingWait(home, hopAndReturn(home, other));
  EXPECT_TRUE(childOnOther);
  EXPECT_TRUE(backHome);
}

// Swaps in a reporter that settles reported_ with the error's message, so a test can wait for a
// report made on another thread. The reporter captures this; the destructor puts the old one back
// before the members are destroyed.
class RuntimeTaskReporting : public testing::Test {
 protected:
  RuntimeTaskReporting() {
    previous_ = setErrorReporter([this](std::exception_ptr error) {
      try {
        // An exception_ptr gives no direct access to its exception, so it is rethrown to read the
        // message.
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        reported_.settle(e.what());
      }
    });
  }
  ~RuntimeTaskReporting() override { setErrorReporter(previous_); }

  OneShot<std::string> reported_;
  ErrorReporter previous_;
};

Task<void> throwingDetached() {
  Task<void> nothing = noop();
  co_await nothing;
  throw std::runtime_error("escaped");
}

TEST_F(RuntimeTaskReporting, EscapingExceptionOfASpawnedTaskIsReported) {
  spawn(WorkerPool::shared(), throwingDetached());
  EXPECT_EQ(reported_.wait(), "escaped");
}

TEST_F(RuntimeTaskReporting, EscapingExceptionOfAPlainJobIsReported) {
  SerialQueue queue("test-task");
  queue.post([] { throw std::runtime_error("from a job"); });
  EXPECT_EQ(reported_.wait(), "from a job");
}

// Does without the fixture, whose reporter would catch the error and keep the process alive.
TEST(RuntimeTaskDeathTest, DefaultReporterAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        RunLoop loop;
        spawn(loop, throwingDetached());
        loop.runUntilIdle();
      },
      "escaped");
}

}  // namespace
}  // namespace brimlow::rt
