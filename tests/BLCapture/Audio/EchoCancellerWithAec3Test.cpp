// The canceller over the real AEC3: echo of synthesised far-end speech is removed, near-end
// speech passes.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "BLCapture/Audio/EchoCanceller.h"
#include "Support/SpeechFixtures.h"

namespace brimlow {
namespace {

constexpr size_t kBlock = 480;  // sources deliver 10 ms buffers
constexpr uint64_t kBase = 5'000'000'000'000;

const char* kFarEndText =
    "The quarterly numbers look better than we expected. Sales in the northern region grew by "
    "twelve percent, and the new product line is ahead of plan. We still need to talk about "
    "hiring for the support team before the end of the month, so please bring your notes.";
const char* kNearEndText =
    "Sorry, could you repeat that last part? I think my connection dropped for a second, and I "
    "missed what you said about the support team and the hiring plan for next month.";

// What a room does to the far end: a delay, some attenuation and a little smearing.
std::vector<float> echoOf(const std::vector<float>& far, double delaySeconds) {
  const auto delay = static_cast<size_t>(delaySeconds * 48000);
  std::vector<float> echo(far.size(), 0.0f);
  // Starts at delay + 2 so that m - 2 never drops below 0; the samples before that stay silent.
  // The gains add up to 0.42, so the echo's peak stays under half of the far end's.
  for (size_t n = delay + 2; n < far.size(); ++n) {
    const size_t m = n - delay;
    echo[n] = 0.25f * far[m] + 0.12f * far[m - 1] + 0.05f * far[m - 2];
  }
  return echo;
}

// Sums in double, as a float total over hundreds of thousands of samples would lose the small
// squares.
double energy(std::span<const float> samples) {
  double sum = 0;
  for (float s : samples) sum += double{s} * s;
  return sum;
}

struct Cancelled {
  std::vector<float> output;
  std::optional<EchoCanceller::Report> report;
};

// Feeds both lines in 10 ms buffers stamped with the same host times, reference first.
Cancelled cancel(const std::vector<float>& reference, const std::vector<float>& microphone) {
  auto canceller = EchoCanceller::make(true, 0.0, 0.3);
  Cancelled run;
  if (!canceller) return run;
  // Takes whole blocks, so a tail shorter than 480 samples is dropped. reference must be at least
  // as long as microphone, or subspan would reach past its end.
  for (size_t at = 0; at + kBlock <= microphone.size(); at += kBlock) {
    // Multiplies before dividing to keep whole nanoseconds: the second block, at 480, is
    // 10,000,000 ns after the base.
    const uint64_t hostTime = kBase + at * 1'000'000'000ull / 48000;
    canceller->addReference(std::span(reference).subspan(at, kBlock), hostTime);
    for (auto& frame : canceller->process(std::span(microphone).subspan(at, kBlock), hostTime)) {
      run.output.insert(run.output.end(), frame.begin(), frame.end());
    }
  }
  run.report = canceller->report();
  return run;
}

class EchoCancellerWithAec3 : public ::testing::TestWithParam<double> {
 protected:
  void SetUp() override {
    // Without these tools there is no speech to work with, so the test is skipped rather than
    // failed.
    if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "flite, espeak-ng or sox missing";
  }
};

TEST_P(EchoCancellerWithAec3, RemovesAtLeast20DecibelsOfEchoWithoutANearEndTalker) {
  const double delay = GetParam();
  const std::vector<float> far = fixtures::speechSamples(fixtures::flite(kFarEndText));
  // Four seconds for adapting and half a second that may still be waiting leave at least 3.5 s to
  // judge, so the unsigned count below can't wrap round.
  ASSERT_GT(far.size(), 48000u * 8);
  const std::vector<float> microphone = echoOf(far, delay);

  const Cancelled run = cancel(far, microphone);
  ASSERT_GE(run.output.size(), microphone.size() - 48000 / 2);

  // Judged once AEC3 has had four seconds to find the echo path.
  const size_t from = 48000 * 4;
  const size_t count = run.output.size() - from;
  // Output sample i belongs to microphone sample i, so both sums cover the same stretch of time.
  // At 20 dB, a hundredth of the echo's energy is left.
  const double reductionDB = 10 * std::log10(energy(std::span(microphone).subspan(from, count)) /
                                             energy(std::span(run.output).subspan(from, count)));
  ASSERT_TRUE(run.report);
  std::printf(
      "echo delay %.0f ms: reduction %.1f dB after convergence, %.1f dB overall, ERLE %s dB,"
      " estimated delay %s ms\n",
      delay * 1000, reductionDB, run.report->reductionDB,
      run.report->erleDB ? std::to_string(*run.report->erleDB).c_str() : "none",
      run.report->delayMs ? std::to_string(*run.report->delayMs).c_str() : "none");
  EXPECT_GE(reductionDB, 20.0);
  ASSERT_TRUE(run.report->erleDB && run.report->delayMs);
  EXPECT_GT(*run.report->erleDB, 10.0);
  // AEC3 counts in 4 ms blocks.
  EXPECT_NEAR(static_cast<double>(*run.report->delayMs), delay * 1000, 12.0);
  // The reference has the same times as the microphone and goes in first, so each frame finds its
  // whole stretch of it.
  EXPECT_EQ(run.report->unreferenced, 0);
}

// Rounding gives the test names 10ms, 120ms and 300ms; a name made from the bare fraction would
// have a dot in it, which gtest does not allow.
INSTANTIATE_TEST_SUITE_P(Delays, EchoCancellerWithAec3, ::testing::Values(0.01, 0.12, 0.3),
                         [](const auto& info) {
                           return std::to_string(std::lround(info.param * 1000)) + "ms";
                         });

// Runs once rather than for each delay, so GetParam must not be called here; the echo delay is
// fixed at 120 ms.
TEST_F(EchoCancellerWithAec3, NearEndSpeechPassesWithinAFewDecibels) {
  const std::vector<float> near = fixtures::speechSamples(fixtures::espeakMale(kNearEndText));
  const std::vector<float> far = fixtures::speechSamples(fixtures::flite(kFarEndText));
  const struct {
    const char* name;
    size_t echoFirst;  // samples of far-end echo alone before the near-end talker
  } cases[] = {{"fresh canceller", 0}, {"after adapting to an echo", 48000 * 6}};
  for (const auto& c : cases) {
    // The far end plays (and echoes) first, then falls silent while the near end talks.
    std::vector<float> reference(c.echoFirst + near.size(), 0.0f);
    std::copy_n(far.begin(), c.echoFirst, reference.begin());
    std::vector<float> microphone = echoOf(reference, 0.12);
    // Overwrites rather than adds, so the last 120 ms of echo, which run past echoFirst, are gone
    // and the microphone has near-end speech alone from there.
    std::copy(near.begin(), near.end(), microphone.begin() + static_cast<ptrdiff_t>(c.echoFirst));

    const Cancelled run = cancel(reference, microphone);
    ASSERT_GE(run.output.size(), microphone.size() - 48000 / 2);
    // Judges from half a second into the near-end speech. A change within 3 dB keeps its energy
    // between about half and double.
    const size_t from = c.echoFirst + 48000 / 2;
    const size_t count = run.output.size() - from;
    const double changeDB = 10 * std::log10(energy(std::span(run.output).subspan(from, count)) /
                                            energy(std::span(microphone).subspan(from, count)));
    std::printf("near-end speech level change (%s): %.2f dB\n", c.name, changeDB);
    EXPECT_NEAR(changeDB, 0.0, 3.0) << c.name;
  }
}

}  // namespace
}  // namespace brimlow
