// The canceller fed from three threads at once, as the session does: the reference source,
// the microphone and the report timer.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <latch>
#include <thread>

#include "BLCapture/Audio/EchoCanceller.h"

namespace brimlow {
namespace {

TEST(EchoCancellerConcurrent, ReferenceProcessAndReportRunTogether) {
  auto canceller = EchoCanceller::make(true, 0.0, 0.3);
  ASSERT_TRUE(canceller);
  constexpr int kBuffers = 500;  // 5 s of 10 ms buffers on each line
  constexpr uint64_t kBase = 7'000'000'000'000;
  std::latch start(3);
  std::atomic<bool> microphoneDone{false};
  int64_t framesOut = 0;
  int64_t framesReported = 0;

  std::thread reference([&] {
    start.arrive_and_wait();
    std::vector<float> samples(480);
    for (int i = 0; i < kBuffers; ++i) {
      for (size_t n = 0; n < samples.size(); ++n) samples[n] = 0.1f * std::sin(0.05f * (n + i));
      // Every tenth buffer is untimed, which the report counts while it waits in the inbox.
      canceller->addReference(samples, i % 10 == 9 ? 0 : kBase + i * 10'000'000ull);
    }
  });
  std::thread microphone([&] {
    start.arrive_and_wait();
    const std::vector<float> samples(480, 0.05f);
    for (int i = 0; i < kBuffers; ++i) {
      framesOut +=
          static_cast<int64_t>(canceller->process(samples, kBase + i * 10'000'000ull).size());
    }
    microphoneDone = true;
  });
  std::thread reporter([&] {
    start.arrive_and_wait();
    while (!microphoneDone) {
      if (auto report = canceller->report()) framesReported += report->frames;
      std::this_thread::yield();
    }
  });
  reference.join();
  microphone.join();
  reporter.join();
  if (auto report = canceller->report()) framesReported += report->frames;

  EXPECT_GT(framesOut, kBuffers / 2 - 20);
  EXPECT_EQ(framesReported, framesOut);
}

}  // namespace
}  // namespace brimlow
