#include "BLCapture/Audio/CouplingEchoProcessor.h"

#include <gtest/gtest.h>

#include <numeric>

namespace brimlow {
namespace {

using State = EchoCoupling::State;

constexpr size_t kChunk = 4;
constexpr size_t kSuppressorDelay = 2;

// AEC3 stand-in: gives 1s, the delay the test sets, and as linear output the microphone
// times the test's gain.
struct ScriptedCanceller : EchoProcessor {
  struct Script {
    int32_t delay = 0;
    float linearGain = 1;
    int renders = 0;
  };
  explicit ScriptedCanceller(Script& script) : script(script) {}
  void setDelay(int32_t) override {}
  // The comma operator counts the call and still returns 0.
  int32_t processRender(std::span<float>) override { return ++script.renders, 0; }
  int32_t processCapture(std::span<const float> in, std::span<float> out) override {
    std::fill(out.begin(), out.end(), 1.0f);
    // Cleared on each call, so linearOutput covers just the latest capture, and a span taken from
    // it holds until the next one.
    linear.clear();
    for (float s : in) linear.push_back(s * script.linearGain);
    return 0;
  }
  float erle() override { return 0; }
  int32_t delay() override { return script.delay; }
  std::span<const float> linearOutput() override { return linear; }
  Script& script;
  std::vector<float> linear;
};

// Noise-suppressor stand-in: gives its input.
struct PlainSuppressor : EchoProcessor {
  void setDelay(int32_t) override {}
  int32_t processRender(std::span<float>) override { return 0; }
  int32_t processCapture(std::span<const float> in, std::span<float> out) override {
    std::copy(in.begin(), in.end(), out.begin());
    return 0;
  }
  float erle() override { return 0; }
  int32_t delay() override { return -1; }
};

struct Fixture {
  ScriptedCanceller::Script script;
  CouplingEchoProcessor processor{std::make_unique<ScriptedCanceller>(script),
                                  std::make_unique<PlainSuppressor>(), kChunk, kSuppressorDelay};
  float next = 0;

  // One chunk with the computer playing at −20 dBFS; the microphone counts up by one.
  std::vector<float> chunk() {
    std::vector<float> render(kChunk, 0.1f);
    processor.processRender(render);
    std::vector<float> in(kChunk), out(kChunk);
    std::iota(in.begin(), in.end(), next);
    next += kChunk;
    processor.processCapture(in, out);
    return out;
  }
};

TEST(CouplingEchoProcessor, CrossFadesToTheLinedUpSuppressorWhenNoEchoIsFound) {
  Fixture f;
  for (int i = 0; i < EchoCoupling::kNoDelayChunks - 1; ++i) {
    ASSERT_EQ(f.chunk(), std::vector<float>(kChunk, 1.0f)) << i;
  }
  EXPECT_TRUE(f.processor.takeCouplingChanges().empty());
  // The suppressor's output (the microphone's count) arrives kSuppressorDelay samples late.
  const float at = f.next - kSuppressorDelay;
  // The fade takes exactly one chunk: the suppressor's share goes 1/4, 1/2, 3/4, 1 while the
  // canceller's constant 1 fades out.
  EXPECT_EQ(f.chunk(), (std::vector<float>{0.75f + 0.25f * at, 0.5f + 0.5f * (at + 1),
                                           0.25f + 0.75f * (at + 2), at + 3}));
  EXPECT_EQ(f.processor.takeCouplingChanges(), std::vector<State>{State::notCoupled});
  EXPECT_TRUE(f.processor.takeCouplingChanges().empty());
  const float later = f.next - kSuppressorDelay;
  EXPECT_EQ(f.chunk(), (std::vector<float>{later, later + 1, later + 2, later + 3}));
  // One render for each chunk: kNoDelayChunks - 1 before the switch, one during the fade and one
  // after it. The canceller is still given the render side while the suppressor's output is in
  // use.
  EXPECT_EQ(f.script.renders, EchoCoupling::kNoDelayChunks + 1);
}

TEST(CouplingEchoProcessor, CrossFadesBackWhenTheFilterRemovesEcho) {
  Fixture f;
  for (int i = 0; i < EchoCoupling::kNoDelayChunks; ++i) f.chunk();
  ASSERT_EQ(f.processor.takeCouplingChanges(), std::vector<State>{State::notCoupled});
  f.script.linearGain = 0.01f;  // the filter now takes 40 dB out
  std::vector<float> out;
  // Stops after 200 chunks, so a processor that never switches back fails the check below instead
  // of looping forever.
  int chunks = 0;
  while (f.processor.state() == State::notCoupled && chunks++ < 200) out = f.chunk();
  ASSERT_EQ(f.processor.takeCouplingChanges(), std::vector<State>{State::coupled});
  // chunk has already moved next on, so kChunk comes off as well to get back to the first sample
  // of the fade.
  const float at = f.next - kChunk - kSuppressorDelay;
  EXPECT_EQ(out, (std::vector<float>{0.25f + 0.75f * at, 0.5f + 0.5f * (at + 1),
                                     0.75f + 0.25f * (at + 2), 1.0f}));
  EXPECT_EQ(f.chunk(), std::vector<float>(kChunk, 1.0f));
}

TEST(CouplingEchoProcessor, LeavesATailShorterThanAChunkAsItCame) {
  Fixture f;
  const std::vector<float> in{5, 6, 7, 8, 9, 10};
  std::vector<float> out(in.size());
  // Six samples make one whole chunk, which turns into 1s, and a tail of two, 9 and 10, which
  // passes through.
  f.processor.processCapture(in, out);
  EXPECT_EQ(out, (std::vector<float>{1, 1, 1, 1, 9, 10}));
  EXPECT_EQ(f.processor.linearOutput().size(), kChunk);
}

}  // namespace
}  // namespace brimlow
