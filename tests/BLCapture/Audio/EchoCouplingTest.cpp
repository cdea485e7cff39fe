/*
 * Synthetic power figures go into EchoCoupling chunk by chunk, and the tests read back its state
 * and measured reduction. The object carries its counts from one feed to the next, so successive
 * calls on the same instance form one timeline of 10 ms chunks. Most cases stop one chunk short of
 * a limit and then add the last one, which pins the limit exactly. The quiet-talk cases give
 * neither a delay nor any filter reduction, leaving only the way the two levels move.
 */
#include "BLCapture/Audio/EchoCoupling.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace brimlow {
namespace {

using State = EchoCoupling::State;

double powerOf(double decibels) {
  return std::pow(10.0, decibels / 10);
}

// `count` chunks of the computer playing at `renderDB` with AEC3's `delayMs`; the linear
// filter takes `reductionDB` out of a microphone at −30 dBFS.
State feed(EchoCoupling& coupling, int count, double renderDB, int32_t delayMs,
           double reductionDB = 0) {
  // The last two powers are the microphone before and after the linear filter: with reductionDB 20
  // they are −30 and −50 dB.
  EchoCoupling::Chunk chunk{powerOf(renderDB), delayMs, powerOf(-30), powerOf(-30 - reductionDB)};
  State state = coupling.state();
  for (int i = 0; i < count; ++i) state = coupling.update(chunk);
  return state;
}

TEST(EchoCoupling, DecidesFromAec3sDelayOrItsLongAbsence) {
  // Chunks last 10 ms, so 150 of them are the 1.5 s that settles on no echo. The −79 and −81 rows
  // sit either side of the level from which playback counts as sound.
  const struct {
    const char* name;
    int chunks;
    double renderDB;
    int32_t delayMs;
    State expected;
  } cases[] = {
      {"a delay found for 25 chunks in a row", 25, -20, 76, State::coupled},
      {"a delay found for 24 chunks", 24, -20, 76, State::undecided},
      {"no delay over 1.5 s of sound", 150, -79, 0, State::notCoupled},
      {"no delay over 1.49 s of sound", 149, -20, 0, State::undecided},
      {"no delay while the computer is all but silent", 1000, -81, 0, State::undecided},
      {"no delay and no sound at all", 1000, -200, -1, State::undecided},
  };
  for (const auto& c : cases) {
    EchoCoupling coupling;
    EXPECT_EQ(feed(coupling, c.chunks, c.renderDB, c.delayMs), c.expected) << c.name;
  }
}

TEST(EchoCoupling, AFalseDelayBreaksTheRunAndSilenceDoesNotCountTowardsNoEcho) {
  EchoCoupling coupling;
  feed(coupling, 24, -20, 16);
  feed(coupling, 1, -20, 0);
  // The single chunk without a delay starts the run again: 24 more are not enough, although 48 of
  // the 49 so far had one.
  EXPECT_EQ(feed(coupling, 24, -20, 76), State::undecided);
  EXPECT_EQ(feed(coupling, 1, -20, 76), State::coupled);

  EchoCoupling quietBetween;
  feed(quietBetween, 100, -40, 0);
  feed(quietBetween, 500, -90, 0);
  // 100 + 49 loud chunks make 149. The 500 quiet ones between neither add to the count nor reset
  // it.
  EXPECT_EQ(feed(quietBetween, 49, -40, 0), State::undecided);
  EXPECT_EQ(feed(quietBetween, 1, -40, 0), State::notCoupled);
}

TEST(EchoCoupling, LeavesCouplingOnlyAfterFiveSecondsWhenTheFilterStopsRemovingEcho) {
  EchoCoupling coupling;
  feed(coupling, 25, -20, 76, 30);
  EXPECT_EQ(feed(coupling, 499, -20, 76, 0), State::coupled);
  // The reported reduction is already under 3 dB while the state still holds, so the five seconds
  // are a wait of their own.
  EXPECT_LT(*coupling.reductionDB(), 3);
  EXPECT_EQ(feed(coupling, 1, -20, 76, 0), State::notCoupled);

  EchoCoupling stillEchoing;
  feed(stillEchoing, 25, -20, 76, 30);
  EXPECT_EQ(feed(stillEchoing, 2000, -20, 76, 4), State::coupled);
}

TEST(EchoCoupling, ReturnsToCouplingWhenTheFilterRemovesMoreThanSixDecibels) {
  EchoCoupling coupling;
  feed(coupling, 150, -20, 0, 0);
  ASSERT_EQ(coupling.state(), State::notCoupled);
  EXPECT_EQ(feed(coupling, 2000, -20, 0, 5), State::notCoupled);
  EXPECT_EQ(feed(coupling, 200, -20, 0, 20), State::coupled);
}

TEST(EchoCoupling, JudgesTheFilterOnlyWhileTheComputerPlaysClearly) {
  EchoCoupling coupling;
  feed(coupling, 150, -60, 0, 0);
  ASSERT_EQ(coupling.state(), State::notCoupled);
  EXPECT_FALSE(coupling.reductionDB());
  EXPECT_EQ(feed(coupling, 1000, -51, 0, 40), State::notCoupled);
  EXPECT_FALSE(coupling.reductionDB());
  EXPECT_EQ(feed(coupling, 100, -49, 0, 40), State::coupled);
  // Had the earlier 0 dB chunks at −60 entered the average, it would fall short of 40.
  EXPECT_NEAR(*coupling.reductionDB(), 40, 0.01);
}

// The computer playing quietly (talk between −55 and −40 dBFS, where AEC3 finds no delay) and
// the microphone following it 50 ms later, 12 dB down, or only its own floor.
State feedQuietTalk(EchoCoupling& coupling, int count, bool echo) {
  State state = coupling.state();
  for (int i = 0; i < count; ++i) {
    // The level switches every 150 ms, and the low part cycles through −55, −54 and −53 so that
    // the pattern is not strictly periodic at 300 ms.
    const double renderDB = (i / 15) % 2 ? -40 : -55 + (i / 30) % 3;
    const int earlier = std::max(0, i - 5);
    const double echoDB = (earlier / 15) % 2 ? -52 : -67 + (earlier / 30) % 3;
    const double microphone = (echo ? powerOf(echoDB) : 0) + powerOf(-75);
    // Equal powers before and after the filter mean 0 dB of reduction, and the delay is 0, so
    // neither can point to an echo.
    state = coupling.update({powerOf(renderDB), 0, microphone, microphone});
  }
  return state;
}

TEST(EchoCoupling, AQuietEchoThatAec3CannotFindStillCounts) {
  EchoCoupling coupling;
  EXPECT_EQ(feedQuietTalk(coupling, 300, true), State::coupled);
  EXPECT_EQ(feedQuietTalk(coupling, 1000, true), State::coupled);

  EchoCoupling headphones;
  EXPECT_EQ(feedQuietTalk(headphones, 300, false), State::notCoupled);
  EXPECT_EQ(feedQuietTalk(headphones, 600, true), State::coupled);
}

}  // namespace
}  // namespace brimlow
