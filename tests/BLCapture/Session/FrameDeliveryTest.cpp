/*
 * Checks that FrameDelivery hands a sink what was put into it in the order it was put, even after
 * the last holder lets go. Each test takes the drained() latch first, drops its shared pointer,
 * then waits on the latch before the final look at the CollectingSink, because items can still be
 * queued when the reset returns. The cases cover a sink that holds frames back, an empty delivery
 * and two producer threads.
 */
#include "BLCapture/Session/FrameDelivery.h"

#include <gtest/gtest.h>

#include <thread>

#include "BLCapture/Session/SessionFakes.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;

EncodedFrame frameOf(int64_t channel, int64_t seq) {
  // The payload is the low byte of seq, so it repeats every 256 frames (seq 300 gives 44).
  return EncodedFrame{channel, seq, {uint8_t(seq)}, seq * 20};
}

TEST(DeliveryTest, SlowSinkNeverGetsAnEndAheadOfEarlierFrames) {
  auto sink = std::make_shared<CollectingSink>();
  rt::OneShot<void> hold;
  // The sink gets a copy that shares its state with `hold`, so settling `hold` later releases the
  // waiting frame.
  sink->holdFrames = hold;
  auto delivery = std::make_shared<FrameDelivery>(sink);
  rt::OneShot<void> drained = delivery->drained();
  delivery->put(frameOf(0, 1));
  delivery->put(frameOf(1, 7));
  delivery->put(FrameDelivery::UtteranceEnd{0, 1, 40});
  delivery->put(frameOf(0, 2));
  delivery.reset();  // the last holder lets go with everything still queued
  EXPECT_FALSE(drained.waitFor(20ms));
  EXPECT_EQ(sink->count(), 0u);
  hold.settle();
  drained.wait();
  using Item = CollectingSink::Item;
  EXPECT_EQ(sink->items(), (std::vector<Item>{frameOf(0, 1), frameOf(1, 7),
                                              CollectingSink::End{0, 1, 40}, frameOf(0, 2)}));
}

TEST(DeliveryTest, ReleasingAnEmptyDeliveryDrainsWithoutCallingTheSink) {
  auto sink = std::make_shared<CollectingSink>();
  auto delivery = std::make_shared<FrameDelivery>(sink);
  rt::OneShot<void> drained = delivery->drained();
  delivery.reset();
  drained.wait();
  EXPECT_EQ(sink->count(), 0u);
}

TEST(DeliveryTest, ProducersOnSeveralThreadsKeepTheirOwnOrder) {
  auto sink = std::make_shared<CollectingSink>();
  auto delivery = std::make_shared<FrameDelivery>(sink);
  rt::OneShot<void> drained = delivery->drained();
  auto produce = [&delivery](int64_t channel) {
    for (int64_t seq = 0; seq < 500; ++seq) {
      delivery->put(frameOf(channel, seq));
      // Ends follow seq 9, 19 and so on up to 499, which gives the 50 per channel counted below.
      if (seq % 10 == 9) delivery->put(FrameDelivery::UtteranceEnd{channel, seq, seq * 20});
    }
  };
  std::thread first(produce, 0), second(produce, 1);
  first.join();
  second.join();
  delivery.reset();
  drained.wait();
  for (int64_t channel : {0, 1}) {
    auto frames = sink->frames(channel);
    ASSERT_EQ(frames.size(), 500u);
    for (int64_t seq = 0; seq < 500; ++seq) EXPECT_EQ(frames[seq].seq, seq);
    EXPECT_EQ(sink->ends(channel).size(), 50u);
  }
  // Every end follows the frame it closes.
  std::map<int64_t, int64_t> lastSeq;
  // The two channels may interleave in any way, so the last seq is tracked per channel.
  for (auto& item : sink->items()) {
    if (auto* f = std::get_if<EncodedFrame>(&item)) lastSeq[f->channel] = f->seq;
    if (auto* e = std::get_if<CollectingSink::End>(&item)) {
      EXPECT_EQ(lastSeq[e->channel], e->seq);
    }
  }
}

}  // namespace
}  // namespace brimlow
