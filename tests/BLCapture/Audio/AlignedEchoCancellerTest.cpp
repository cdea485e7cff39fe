/*
 * Runs AlignedEchoCanceller over scripted processors and made-up clock times, so that the timing
 * and content of frames can be checked to the sample. A test adds reference buffers, passes
 * microphone buffers to process, then compares the returned frames with the Log its processor
 * wrote to. The Log belongs to the test because the canceller owns the processor. Sizes are
 * samples at 48 kHz: 480 are 10 ms, and a frame is 960. A buffer time of 0 means untimed.
 */
#include "BLCapture/Audio/AlignedEchoCanceller.h"

#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <numeric>
#include <utility>

namespace brimlow {
namespace {

constexpr uint64_t kBase = 1'000'000'000'000;  // 1000 s of host time, in ns

// Rounds rather than truncates, so at(0.055) is exactly 55,000,000 ns past the base in spite of
// binary fractions. The base also keeps every result away from 0, the time that stands for
// untimed.
uint64_t at(double seconds) {
  return kBase + static_cast<uint64_t>(std::llround(seconds * 1e9));
}

// Records what the canceller asks; the output is the input halved (a 6 dB reduction).
struct ScriptedProcessor : EchoProcessor {
  // The defaults mean no measurement: a NaN erle and a delay of -1 both become empty fields in the
  // report.
  struct Log {
    std::vector<int32_t> delays;
    std::vector<std::vector<float>> renders;
    std::vector<std::string> calls;
    float erle = std::numeric_limits<float>::quiet_NaN();
    int32_t delay = -1;
    std::vector<EchoCoupling::State> couplingChanges;
  };
  // Keeps a reference, so a test has to declare the Log before the canceller that owns this
  // processor.
  explicit ScriptedProcessor(Log& log) : log(log) {}

  void setDelay(int32_t ms) override { log.delays.push_back(ms); }
  int32_t processRender(std::span<float> samples) override {
    log.calls.push_back("render");
    log.renders.emplace_back(samples.begin(), samples.end());
    return 0;
  }
  int32_t processCapture(std::span<const float> in, std::span<float> out) override {
    log.calls.push_back("capture");
    for (size_t i = 0; i < in.size(); ++i) out[i] = in[i] * 0.5f;
    return -11;  // statuses are not looked at
  }
  float erle() override { return log.erle; }
  int32_t delay() override { return log.delay; }
  std::vector<EchoCoupling::State> takeCouplingChanges() override {
    return std::exchange(log.couplingChanges, {});
  }

  Log& log;
};

TEST(EchoCancellerTiming, SetsTheStreamDelayAndRendersBeforeEachCapture) {
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(log), 0.0, 0.3);
  EXPECT_EQ(log.delays, std::vector<int32_t>{10});
  canceller.addReference(std::vector<float>(1920, 0.1f), at(0));
  auto frames = canceller.process(std::vector<float>(1920, 0.2f), at(0));
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[1], std::vector<float>(960, 0.1f));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"render", "capture", "render", "capture"}));
}

TEST(EchoCancellerTiming, WithoutReferenceTheMicrophoneWaitsUpToMaxWait) {
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(log), 0.0, 0.3);
  size_t total = 0;
  for (size_t call = 1; call <= 60; ++call) {
    total += canceller.process(std::vector<float>(480, 0.1f), at(0.01 * call)).size();
    const size_t gathered = 480 * call;
    // The max wait of 0.3 s is 14400 samples. Call 30 gathers exactly that and frees the first
    // frame, call 32 has 15360 and frees the second, and so on every second call; the 28800
    // gathered at call 60 make 16 frames.
    const size_t expected = gathered < 14400 ? 0 : (gathered - 14400) / 960 + 1;
    ASSERT_EQ(total, expected) << call;
    // Once frames flow, one goes as soon as 14400 samples are waiting, which leaves 13440, so the
    // backlog stays from 13440 up to just under 14400.
    const size_t backlog = gathered - 960 * total;
    if (total > 0) {
      EXPECT_GE(backlog, 13440u);
      EXPECT_LT(backlog, 14400u);
    }
  }
  for (const auto& render : log.renders) EXPECT_EQ(render, std::vector<float>(960, 0.0f));
  auto report = canceller.report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->frames, static_cast<int64_t>(total));
  EXPECT_EQ(report->unreferenced, report->frames);
  EXPECT_FALSE(report->aheadMs);
}

TEST(EchoCancellerTiming, AReferenceAheadLetsEveryFrameGoAtOnceAlignedByTime) {
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(log), 0.0, 0.3);
  // Reference samples count themselves from the line's start; the first buffer reaches 35 ms
  // past the first microphone frame's end, every later one keeps that lead.
  std::vector<float> first(2640);
  std::iota(first.begin(), first.end(), 0.0f);
  canceller.addReference(first, at(0));
  for (int frame = 0; frame < 20; ++frame) {
    if (frame > 0) {
      std::vector<float> next(960);
      // The ramp goes on from 2640, so a frame's render should begin at 960 times its index: frame
      // 3 covers 2880 to 3839. Whole numbers this small are exact in float, so a slip of one
      // sample would show.
      std::iota(next.begin(), next.end(), 2640.0f + 960 * (frame - 1));
      canceller.addReference(next, at(0.055 + 0.02 * (frame - 1)));
    }
    ASSERT_EQ(canceller.process(std::vector<float>(960, 0.1f), at(0.02 * frame)).size(), 1u);
    EXPECT_EQ(log.renders.back()[0], 960.0f * frame);
    EXPECT_EQ(log.renders.back()[959], 960.0f * frame + 959);
  }
  auto report = canceller.report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->unreferenced, 0);
  ASSERT_TRUE(report->aheadMs);
  EXPECT_NEAR(*report->aheadMs, 35.0, 0.01);
}

TEST(EchoCancellerTiming, AReferenceThatFallsShortIsUsedAfterMaxWaitAndCounted) {
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(log), 0.0, 0.3);
  canceller.addReference(std::vector<float>(480, 1.0f), at(0));
  // 14000 waiting samples are still under the 14400 of the max wait; the next 400 reach it exactly
  // and release one frame.
  EXPECT_TRUE(canceller.process(std::vector<float>(14000, 0.1f), at(0)).empty());
  auto frames = canceller.process(std::vector<float>(400, 0.1f), at(14000 / 48000.0));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(log.renders[0], [] {
    std::vector<float> expected(960, 0.0f);
    std::fill_n(expected.begin(), 480, 1.0f);
    return expected;
  }());
  auto report = canceller.report();
  ASSERT_TRUE(report && report->aheadMs);
  // A frame that is only partly covered counts as unreferenced too. The reference ends at 10 ms
  // and the frame at 20 ms, which makes the lead -10 ms.
  EXPECT_EQ(report->unreferenced, 1);
  EXPECT_NEAR(*report->aheadMs, -10.0, 1e-6);
}

// Each case lays down a line of ones from 5 s and appends 10 ms of twos, so the values tell old
// samples, padding and new samples apart.
TEST(EchoCancellerTimedLine, PadsGapsReplacesOverlapsAndRestartsOnJumps) {
  using Line = AlignedEchoCanceller::TimedLine;
  const std::vector<float> ten(480, 2.0f);  // 10 ms of samples
  const struct {
    const char* name;
    double lineSeconds;  // existing line: starts at 5 s, this long
    double time;         // the new buffer's time
    bool untimed;
    size_t expectedSize;
    double expectedStart;
    size_t zerosBefore;  // zeros right before the appended samples
  } cases[] = {
      {"jitter of 5 ms ahead is appended as is", 0.02, 5.025, false, 1440, 5.0, 0},
      {"jitter of 5 ms behind is appended as is", 0.02, 5.015, false, 1440, 5.0, 0},
      {"200 ms ahead pads 9600 zeros", 0.02, 5.22, false, 960 + 9600 + 480, 5.0, 9600},
      {"2 s ahead restarts the line", 0.02, 7.02, false, 480, 7.02, 0},
      {"20 ms overlap replaces the last 960", 0.1, 5.08, false, 4800 - 960 + 480, 5.0, 0},
      {"overlap before the start restarts", 0.01, 4.98, false, 480, 4.98, 0},
      {"untimed is appended", 0.02, 0, true, 1440, 5.0, 0},
  };
  // In the 20 ms overlap the line ends at 5.1 s and the buffer starts at 5.08 s: the last 960 of
  // 4800 samples go and 480 come, 4320 in all. A restart keeps just the 480 new samples and takes
  // their time as the start.
  for (const auto& c : cases) {
    Line line;
    line.append(std::vector<float>(static_cast<size_t>(std::lround(c.lineSeconds * 48000)), 1.0f),
                5.0, false);
    line.append(ten, c.time, c.untimed);
    EXPECT_EQ(line.samples.size(), c.expectedSize) << c.name;
    EXPECT_DOUBLE_EQ(*line.start, c.expectedStart) << c.name;
    const size_t appended = line.samples.size() - 480;
    EXPECT_EQ(line.samples[appended], 2.0f) << c.name;
    if (c.zerosBefore > 0) {
      EXPECT_EQ(line.samples[appended - 1], 0.0f) << c.name;
      EXPECT_EQ(line.samples[appended - c.zerosBefore - 1], 1.0f) << c.name;
    } else if (appended > 0) {
      EXPECT_EQ(line.samples[appended - 1], 1.0f) << c.name;
    }
  }
  Line empty;
  // An empty buffer must not start the line, even though it has a time. An untimed one with
  // samples does start it, at 0, as there is no earlier end to join it to.
  empty.append({}, 3.0, false);
  EXPECT_FALSE(empty.start);
  empty.append(ten, 0, true);
  EXPECT_EQ(empty.start, 0.0);
}

TEST(EchoCancellerTiming, TheInboxKeepsOnlyTheNewest200References) {
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(log), 0.0, 0.3);
  // process is not called until all 250 buffers are in, so nothing drains the inbox meanwhile:
  // buffers 0 to 49 fall out and 50 to 249 stay.
  for (int buffer = 0; buffer < 250; ++buffer) {
    canceller.addReference(std::vector<float>(480, static_cast<float>(buffer)), at(0.01 * buffer));
  }
  // A frame starting at buffer 49's time: 49 was dropped, 50 is the line's start.
  ASSERT_EQ(canceller.process(std::vector<float>(960, 0.1f), at(0.49)).size(), 1u);
  // The frame runs from 490 to 510 ms. Its first half belonged to the dropped buffer 49 and is
  // silent; the second half is buffer 50.
  std::vector<float> expected(960, 0.0f);
  std::fill(expected.begin() + 480, expected.end(), 50.0f);
  EXPECT_EQ(log.renders[0], expected);
}

TEST(EchoCancellerReport, GivesNothingUntilAFrameWithEnergyThenEmptiesItsCounters) {
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(log), 0.0, 0.3);
  EXPECT_FALSE(canceller.report());

  canceller.addReference(std::vector<float>(9600, 0.0f), at(0));
  canceller.addReference(std::vector<float>(10, 0.0f), 0);  // untimed, still in the inbox
  EXPECT_EQ(canceller.process(std::vector<float>(1920, 0.0f), at(0)).size(), 2u);
  EXPECT_FALSE(canceller.report()) << "a silent microphone gives no report";

  EXPECT_EQ(canceller.process(std::vector<float>(960, 0.5f), at(0.04)).size(), 1u);
  canceller.process(std::vector<float>(100, 0.5f), 0);
  canceller.addReference(std::vector<float>(10, 0.0f), 0);
  log.erle = 12.5f;
  log.delay = 40;
  auto report = canceller.report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->frames, 3) << "the silent frames carried over";
  // Half the amplitude is a quarter of the energy, so the reduction is about 6.02 dB. The silent
  // frames add nothing to either energy sum.
  EXPECT_NEAR(report->reductionDB, 10 * std::log10(4.0), 1e-9);
  EXPECT_EQ(report->untimed, 2) << "one untimed microphone buffer, one untimed in the inbox";
  EXPECT_EQ(report->erleDB, 12.5);
  EXPECT_EQ(report->delayMs, 40);
  EXPECT_FALSE(canceller.report());

  // The 100 samples left waiting and these 900 make 1000, enough for one frame with energy, so a
  // report is due again.
  canceller.process(std::vector<float>(900, 0.5f), 0);
  log.erle = std::numeric_limits<float>::quiet_NaN();
  log.delay = -1;
  report = canceller.report();
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->erleDB);
  EXPECT_FALSE(report->delayMs);
}

TEST(EchoCancellerReport, SilentOutputCountsAsTheLargestReduction) {
  struct Muting : ScriptedProcessor {
    using ScriptedProcessor::ScriptedProcessor;
    int32_t processCapture(std::span<const float>, std::span<float> out) override {
      std::fill(out.begin(), out.end(), 0.0f);
      return 0;
    }
  };
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<Muting>(log), 0.0, 0.0);
  canceller.process(std::vector<float>(960, 0.5f), at(0));
  auto report = canceller.report();
  ASSERT_TRUE(report);
  // Silent output would make the ratio infinite, so its energy is taken as 1e-12. The 960 input
  // samples of 0.5 have an energy of 240, which gives about 143.8 dB.
  EXPECT_NEAR(report->reductionDB, 10 * std::log10(960 * 0.25 / 1e-12), 1e-6);
}

TEST(EchoCancellerLog, SaysOnceWhatHappensToTheMicrophoneAtEachCouplingChange) {
  ScriptedProcessor::Log log;
  AlignedEchoCanceller canceller(std::make_unique<ScriptedProcessor>(log), 0.0, 0.0);
  std::vector<std::string> lines;
  // Asking for a report from the hook would never return if the line went out under the lock.
  EchoCanceller::log.set([&](const std::string& line) {
    lines.push_back(line);
    canceller.report();
  });
  log.couplingChanges = {EchoCoupling::State::notCoupled, EchoCoupling::State::coupled};
  canceller.process(std::vector<float>(960, 0.5f), at(0));
  canceller.process(std::vector<float>(960, 0.5f), at(0.02));
  // The hook is shared by all cancellers and captures local variables by reference, so it has to
  // be replaced before they go out of scope.
  EchoCanceller::log.set([](const std::string&) {});
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "echo: no echo of the computer's sound reaches the microphone; it goes on "
                       "with noise suppression only",
                       "echo: the computer's sound echoes into the microphone; AEC3 takes it out",
                   }));
}

// Processors made one after another, each recording into a log of its own.
struct Processors {
  std::deque<ScriptedProcessor::Log> logs;  // a deque keeps the references valid

  // Makes the first processor, which the tests pass in directly, and through maker each later one,
  // so logs[0] belongs to the first and logs[1] to the one after a restart.
  std::unique_ptr<EchoProcessor> make() {
    logs.emplace_back();
    return std::make_unique<ScriptedProcessor>(logs.back());
  }
  // Captures this, so the Processors object has to outlive the canceller and stay where it is.
  AlignedEchoCanceller::MakeProcessor maker() {
    return [this] { return make(); };
  }
};

std::vector<float> joined(size_t firstCount, float first, size_t secondCount, float second) {
  std::vector<float> samples(firstCount, first);
  samples.insert(samples.end(), secondCount, second);
  return samples;
}

TEST(EchoCancellerRestart, TheFrameAcrossANewMicrophoneGoesToAFreshProcessorWithTheOldPartSilent) {
  Processors processors;
  AlignedEchoCanceller canceller(processors.make(), 0.0, 0.3, processors.maker());
  canceller.addReference(std::vector<float>(48000, 0.1f), at(0));
  processors.logs[0].couplingChanges = {EchoCoupling::State::notCoupled};
  std::vector<std::string> lines;
  EchoCanceller::log.set([&](const std::string& line) { lines.push_back(line); });
  // 30 ms from the old device: one frame goes, 10 ms wait.
  ASSERT_EQ(canceller.process(std::vector<float>(1440, 1.0f), at(0)).size(), 1u);

  canceller.microphoneRestarted();
  // The 480 samples still waiting and the first 480 new ones share a frame. Its old half is
  // silenced and it goes to the new processor; the other 960 new samples make the second frame.
  auto frames = canceller.process(std::vector<float>(1440, 2.0f), at(0.03));
  EchoCanceller::log.set([](const std::string&) {});
  ASSERT_EQ(frames.size(), 2u);
  EXPECT_EQ(frames[0], joined(480, 0.0f, 480, 1.0f)) << "old samples silenced, new ones halved";
  EXPECT_EQ(frames[1], std::vector<float>(960, 1.0f));
  ASSERT_EQ(processors.logs.size(), 2u);
  EXPECT_EQ(processors.logs[0].calls, (std::vector<std::string>{"render", "capture"}));
  EXPECT_EQ(processors.logs[1].calls,
            (std::vector<std::string>{"render", "capture", "render", "capture"}));
  EXPECT_EQ(processors.logs[1].delays, std::vector<int32_t>{10});
  EXPECT_EQ(lines.size(), 1u) << "the old processor's coupling line still goes out";
}

TEST(EchoCancellerRestart, TheReferenceRestartsWhereTheNewRecordingBeginsEvenOverTheOldOne) {
  Processors processors;
  AlignedEchoCanceller canceller(processors.make(), 0.0, 0.3, processors.maker());
  canceller.addReference(std::vector<float>(2400, 1.0f), at(0));  // the old output, to 50 ms
  canceller.referenceRestarted();
  // The new one's first buffer reaches 15 ms back over the old one's end.
  canceller.addReference(std::vector<float>(2880, 2.0f), at(0.035));
  ASSERT_EQ(canceller.process(std::vector<float>(2880, 0.5f), at(0)).size(), 3u);

  ASSERT_EQ(processors.logs.size(), 2u);
  // The new recording begins at 35 ms. The frame up to 20 ms is all old and goes to the first
  // processor. The next, 20 to 40 ms, crosses the new start, so its first 15 ms, 720 samples, are
  // silent although the old reference reached 50 ms, and 240 new samples follow.
  EXPECT_EQ(processors.logs[0].renders,
            std::vector<std::vector<float>>{std::vector<float>(960, 1.0f)});
  EXPECT_EQ(processors.logs[1].renders,
            (std::vector<std::vector<float>>{joined(720, 0.0f, 240, 2.0f),
                                             std::vector<float>(960, 2.0f)}));

  // A restart waiting in the inbox is no untimed buffer, and a second one with no new
  // recording after it makes no processor.
  canceller.referenceRestarted();
  auto report = canceller.report();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->untimed, 0);
  EXPECT_EQ(canceller.process(std::vector<float>(960, 0.5f), at(0.06)).size(), 1u);
  EXPECT_EQ(processors.logs.size(), 2u);
}

}  // namespace
}  // namespace brimlow
