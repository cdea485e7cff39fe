/*
 * Checks what the ChannelTranscriber interface does for a class that overrides only its basic
 * forms: the feed with a flag passes on to the one without, and a start without a label callback
 * supplies one that does nothing.
 */
#include "BLCapture/Core/ChannelTranscriber.h"

#include <gtest/gtest.h>

#include <vector>

#include "Platform/Runtime/SerialQueue.h"
#include "tests/BLCapture/Session/BareTranscriber.h"

namespace brimlow {
namespace {

// Implements only the flagless feed, and hands a voice label to whatever callback it got.
class PlainTranscriber : public testing::BareTranscriber {
 public:
  using BareTranscriber::start;

  std::vector<int64_t> fed;
  OnVoiceLabel onVoiceLabel;
  int64_t channel = -1;

  void start(int64_t startedChannel, OnLine, OnVoiceLabel labels) override {
    channel = startedChannel;
    onVoiceLabel = std::move(labels);
  }
  void feed(std::span<const float>, int64_t t) override { fed.push_back(t); }
  bool labelsVoices() override { return true; }
};

TEST(ChannelTranscriberTest, AFlaglessTranscriberGetsEveryFrame) {
  PlainTranscriber plain;
  ChannelTranscriber& transcriber = plain;
  const std::vector<float> frame(960, 0.1f);
  // The flag is true for one frame and false for the next, and both must arrive, seen by their
  // times 0 and 20.
  transcriber.feed(frame, 0, true);
  transcriber.feed(frame, 20, false);
  EXPECT_EQ(plain.fed, (std::vector<int64_t>{0, 20}));
}

TEST(ChannelTranscriberTest, StartingWithoutALabelCallbackDropsTheLabels) {
  PlainTranscriber plain;
  plain.start(1, [](TranscribedLine) -> rt::Task<void> { co_return; });
  EXPECT_EQ(plain.channel, 1);
  ASSERT_TRUE(plain.onVoiceLabel);
  rt::SerialQueue queue("labels");
  rt::blockingWait(queue, plain.onVoiceLabel(VoiceLabel{1, 2, "them", std::nullopt}));
}

}  // namespace
}  // namespace brimlow
