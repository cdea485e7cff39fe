/*
 * Checks that work tied to an owner stops once the owner dies: a wrapped job is skipped, and a
 * task holding the flag sees isAlive turn false after an await.
 */
#include "Platform/Runtime/SafetyFlag.h"

#include <gtest/gtest.h>

#include <memory>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::rt {
namespace {

struct Owner {
  int flushes = 0;
  ScopedSafety safety;
};

TEST(RuntimeSafetyFlag, WrappedJobDoesNothingOnceItsOwnerIsGone) {
  RunLoop loop;
  auto owner = std::make_unique<Owner>();
  Owner* raw = owner.get();
  int ranAfterDeath = 0;
  loop.post(owner->safety.flag().wrap([raw] { ++raw->flushes; }));
  loop.runUntilIdle();
  EXPECT_EQ(owner->flushes, 1);

  // Counts in a local of the test, not in the owner, so a job run by mistake would show up without
  // touching freed memory.
  loop.post(owner->safety.flag().wrap([&] { ++ranAfterDeath; }));
  owner.reset();
  loop.runUntilIdle();
  EXPECT_EQ(ranAfterDeath, 0);
}

Task<int> countWhileAlive(SafetyFlag alive, OneShot<> step) {
  int steps = 0;
  while (alive.isAlive()) {
    ++steps;
    co_await step;
  }
  co_return steps;
}

TEST(RuntimeSafetyFlag, TaskSeesItsOwnerDieAcrossAnAwait) {
  RunLoop loop;
  OneShot<> step;
  auto owner = std::make_unique<Owner>();
  OneShot<int> steps = launch(loop, countWhileAlive(owner->safety.flag(), step));
  loop.runUntilIdle();
  // The task has counted one step and is suspended; with the owner gone before step settles, its
  // next isAlive check ends the loop at 1.
  owner.reset();
  step.settle();
  loop.runUntilIdle();
  EXPECT_EQ(steps.wait(), 1);
}

}  // namespace
}  // namespace brimlow::rt
