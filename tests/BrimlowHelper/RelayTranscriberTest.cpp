/*
 * Feeds 48 kHz tone frames to a relay transcriber and reads back the packets it writes to a pipe.
 * The helpers take each packet apart field by field, so a changed layout fails there first. The
 * tests then check that the audio leaves at 16 kHz with its time, channel and speech flag intact,
 * that finish marks carry the channel, and that feeding on one thread while finishing on another
 * loses nothing. Packets are examined after the pipe is closed.
 */
#include "BrimlowHelper/RelayTranscriber.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <thread>
#include <vector>

#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/Task.h"
#include "tests/BrimlowHelper/WirePipe.h"

namespace brimlow {
namespace {

using testing::LittleEndian;
using testing::Packet;
using testing::WirePipe;
using Kind = WireOut::Kind;

// 20 ms at 48 kHz, which becomes 320 samples at 16 kHz.
constexpr size_t kFrame = 960;

struct RelayFrame {
  uint8_t channel = 0;
  uint32_t t = 0;
  std::vector<float> samples;
  bool speech = false;
};

// Reads the fields in wire order: channel, time, clock, sample count, samples, speech flag.
// Nothing may be left over afterwards, so a field added to the packet has to be read here too.
RelayFrame relayFrame(const Packet& packet) {
  EXPECT_EQ(packet.kind, static_cast<uint8_t>(Kind::relayFrame));
  LittleEndian in(packet.payload);
  RelayFrame frame;
  frame.channel = in.u8();
  frame.t = in.u32();
  EXPECT_EQ(in.u64(), WirePipe::kClock);
  frame.samples.resize(in.u16());
  for (float& sample : frame.samples) sample = in.f32();
  frame.speech = in.u8() == 1;
  EXPECT_EQ(in.left(), 0u);
  return frame;
}

uint8_t relayFinishChannel(const Packet& packet) {
  EXPECT_EQ(packet.kind, static_cast<uint8_t>(Kind::relayFinish));
  LittleEndian in(packet.payload);
  uint8_t channel = in.u8();
  EXPECT_EQ(in.u64(), WirePipe::kClock);
  return channel;
}

// Frame `index` of a 500 Hz tone at 48 kHz with amplitude 0.5.
std::vector<float> toneFrame(int index) {
  std::vector<float> frame(kFrame);
  for (size_t i = 0; i < kFrame; ++i) {
    // Counted from the start of the tone, not of the frame, so consecutive frames join without a
    // jump in phase.
    double n = static_cast<double>(index * kFrame + i);
    frame[i] = 0.5f * static_cast<float>(std::sin(2 * std::numbers::pi * 500 * n / 48000));
  }
  return frame;
}

void finish(RelayTranscriber& relay) {
  rt::RunLoop loop;
  rt::blockingWait(loop, relay.finish());
}

TEST(CaptureRelayTranscriber, SendsEveryFrameAt16kHzWithTheGatesOwnFlag) {
  WirePipe pipe;
  RelayTranscriber relay(pipe.out());
  relay.start(1, [](TranscribedLine) -> rt::Task<void> { co_return; });
  constexpr int kFrames = 50;
  // Four frames of speech, then three without, while the tone itself stays the same: the flag in
  // the packet can only come from the caller.
  auto speechAt = [](int i) { return i % 7 < 4; };
  for (int i = 0; i < kFrames; ++i) relay.feed(toneFrame(i), 1000 + 20 * i, speechAt(i));
  auto packets = pipe.close();

  size_t total = 0;
  int previous = -1;
  for (const Packet& packet : packets) {
    RelayFrame frame = relayFrame(packet);
    EXPECT_EQ(frame.channel, 1);
    // The time leads back to the frame: t = 1040 gives (1040 - 1000) / 20 = 2. A feed that yields
    // no packet therefore doesn't shift the flags compared below.
    int index = (static_cast<int>(frame.t) - 1000) / 20;
    ASSERT_GT(index, previous);
    previous = index;
    EXPECT_EQ(frame.speech, speechAt(index)) << "frame " << index;
    total += frame.samples.size();
    if (index < 2) continue;  // the converter's first calls may give a little less
    EXPECT_EQ(frame.samples.size(), 320u) << "frame " << index;
    // The tone keeps its level: the RMS of a sine of amplitude 0.5.
    double sum = 0;
    for (float s : frame.samples) sum += s * s;
    // 320 samples hold ten whole periods of 500 Hz, so the RMS is about 0.354 wherever the frame
    // begins.
    EXPECT_NEAR(std::sqrt(sum / frame.samples.size()), 0.5 / std::sqrt(2.0), 0.02);
  }
  EXPECT_GE(packets.size(), kFrames - 1u);
  // The converter holds back only a few milliseconds.
  EXPECT_LE(total, kFrames * 320u);
  // 64 samples at 16 kHz are 4 ms, the most the converter may still hold at the end.
  EXPECT_GE(total, kFrames * 320u - 64);
}

TEST(CaptureRelayTranscriber, FlagsChannelsAndFinishMarks) {
  WirePipe pipe;
  RelayTranscriber relay(pipe.out());
  // Fed before start: channel 0; without a verdict: speech.
  for (int i = 0; i < 3; ++i) relay.feed(toneFrame(i), 20 * i);
  relay.feed({}, 60, false);  // the converter gives nothing: no packet
  relay.start(2, [](TranscribedLine) -> rt::Task<void> { co_return; });
  // endUtterance and finish each send a mark, hence two finish packets after the three frames,
  // both with channel 2 from the start call.
  relay.endUtterance();
  finish(relay);
  EXPECT_EQ(relay.wordsSoFar(), "");
  EXPECT_FALSE(relay.givesWordsSoFar());
  EXPECT_TRUE(relay.judgedYet());
  auto packets = pipe.close();

  ASSERT_EQ(packets.size(), 5u);
  for (int i = 0; i < 3; ++i) {
    RelayFrame frame = relayFrame(packets[i]);
    EXPECT_EQ(frame.channel, 0);
    EXPECT_EQ(frame.t, 20u * i);
    EXPECT_TRUE(frame.speech);
  }
  EXPECT_EQ(relayFinishChannel(packets[3]), 2);
  EXPECT_EQ(relayFinishChannel(packets[4]), 2);
}

// The pipeline's queue feeds while the main thread finishes; every packet leaves whole and
// the converter's output stays one steady stream.
TEST(CaptureRelayTranscriber, FeedingAndFinishingAtOnce) {
  WirePipe pipe;
  RelayTranscriber relay(pipe.out());
  relay.start(1, [](TranscribedLine) -> rt::Task<void> { co_return; });
  constexpr int kFrames = 200;
  std::thread feeder([&] {
    for (int i = 0; i < kFrames; ++i) relay.feed(toneFrame(i), 20 * i, true);
  });
  for (int i = 0; i < kFrames; ++i) finish(relay);
  // Joined before the pipe is closed, so that the last frames are written while it is still open.
  feeder.join();
  auto packets = pipe.close();

  int finishes = 0;
  size_t total = 0;
  for (const Packet& packet : packets) {
    if (packet.kind == static_cast<uint8_t>(Kind::relayFinish)) {
      EXPECT_EQ(relayFinishChannel(packet), 1);
      ++finishes;
    } else {
      total += relayFrame(packet).samples.size();
    }
  }
  EXPECT_EQ(finishes, kFrames);
  // 200 frames make 64,000 samples, less at most the 64 held back. If a finish reset the converter
  // or dropped its remainder, the losses could add up over 200 calls and break this bound.
  EXPECT_GE(total, kFrames * 320u - 64);
  EXPECT_LE(total, kFrames * 320u);
}

}  // namespace
}  // namespace brimlow
