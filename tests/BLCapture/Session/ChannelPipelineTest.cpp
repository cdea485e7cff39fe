/*
 * Feeds a capture pipeline synthetic 20 ms frames, loud or silent, and checks the events it hands
 * its sink: packets, utterance ends, levels, words and speaking notices. Most tests build a rig,
 * push frames, wait until the pipeline's queue is idle, and then read the event log or the fake
 * transcriber. Capture time advances by frames fed rather than by the wall clock, so expected
 * times follow from counting frames. The words flush runs on a separate timer, which a manual
 * clock drives except in the test of the real one. The later fixture starts from an open utterance
 * and follows how a pause's words are attributed to a voice.
 */
#include "BLCapture/Session/ChannelPipeline.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <future>
#include <limits>
#include <memory>
#include <vector>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Session/PipelineFakes.h"

namespace brimlow {
namespace {

using testing::EventLog;
using testing::FakeTranscriber;
using testing::ManualClock;
using Fed = FakeTranscriber::Fed;
using Frame = ChannelEvents::Frame;
using UtteranceEnd = ChannelEvents::UtteranceEnd;
using Speaking = ChannelEvents::Speaking;
using Words = ChannelEvents::Words;

// Constant level that the pipeline counts as speech when no detector is set; silence is exactly 0.
constexpr float kLoud = 0.1f;
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Channels without a transcriber always pad with 15 frames; `padFrames` is for the others.
ChannelPipeline::Settings audioChannel(int64_t frameMs, std::optional<int64_t> padFrames) {
  // The channel is fixed at 1, which is why expected events in the tests begin with 1.
  ChannelPipeline::Settings settings;
  settings.channel = 1;
  settings.frameMs = frameMs;
  settings.padFrames = padFrames;
  return settings;
}

// One pipeline with its event log, a clock for the words flush that the test advances and
// (optionally) a fake transcriber.
struct Rig {
  explicit Rig(ChannelPipeline::Settings settings, std::shared_ptr<FakeTranscriber> fake = nullptr)
      : transcriber(fake) {
    // The rig keeps its own pointer to the same fake, so a test can go on scripting it after the
    // settings have been moved into the pipeline.
    settings.transcriber = fake;
    pipeline = std::make_unique<ChannelPipeline>(std::move(settings), log.sink(), clock);
  }

  // Frames of constant samples, then a wait for the queue.
  void frames(int count, float value) {
    // 960 samples are 20 ms at 48 kHz, so the n-th frame fed, counting from zero, lies n * 20 ms
    // after the start time.
    for (int i = 0; i < count; ++i) pipeline->accept(std::vector<float>(960, value));
    settle();
  }
  void loud(int count) { frames(count, kLoud); }
  void quiet(int count) { frames(count, 0); }
  // lastSeq() is called for its wait, not its value: once it returns, the frames queued before it
  // have been handled, so the log and the fake can be read or changed from the test thread.
  void settle() { pipeline->lastSeq(); }
  // Needs a rig built with a transcriber, since the pointer is null otherwise. The text is only
  // handed over here; sending it takes a flush.
  void words(const std::string& text) {
    transcriber->onWords(text);
    settle();
  }
  void flush() {
    // Advancing by the full interval makes a pending words timer due. The flush it triggers runs
    // on the pipeline's queue, hence the wait that follows.
    clock->advance(ChannelPipeline::kWordsEvery);
    settle();
  }

  EventLog log;
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<FakeTranscriber> transcriber;
  // Declared last so that it is destroyed first, while the log and the clock it was given still
  // exist.
  std::unique_ptr<ChannelPipeline> pipeline;
};

std::vector<int64_t> seqs(const std::vector<Frame>& frames) {
  std::vector<int64_t> found;
  for (const Frame& frame : frames) found.push_back(frame.frame.seq);
  return found;
}
std::vector<int64_t> times(const std::vector<Frame>& frames) {
  std::vector<int64_t> found;
  for (const Frame& frame : frames) found.push_back(frame.frame.t);
  return found;
}
// Arithmetic sequence of count values: range(500, 60, 11) runs 500, 560, ... 1100.
std::vector<int64_t> range(int64_t first, int64_t step, int count) {
  std::vector<int64_t> values;
  for (int i = 0; i < count; ++i) values.push_back(first + step * i);
  return values;
}
// Reads the duration from the Opus packet itself, as samples at 48 kHz: 2880 means 60 ms.
int packetSamples(const Frame& frame) {
  return opus_packet_get_nb_samples(frame.frame.packet.data(),
                                    static_cast<opus_int32>(frame.frame.packet.size()), 48000);
}

// Speech in the very first frame leaves no pre-roll, so the first packet carries the rounded start
// time itself: 1234 / 20 * 20 = 1220. The utterance is 1 speech frame plus 15 of hang-over, giving
// 16 packets of 20 ms.
TEST(PipelineTest, StartTimeIsRoundedDownToTwentyMillisecondsAndNeverBelowZero) {
  const std::pair<int64_t, int64_t> cases[] = {{-19, 0}, {-20, 0}, {-1000, 0},   {kMin, 0},
                                               {0, 0},   {19, 0},  {1234, 1220}, {40, 40}};
  for (auto [startMs, firstT] : cases) {
    auto settings = audioChannel(20, std::nullopt);
    settings.startMs = startMs;
    Rig rig(std::move(settings));
    rig.loud(1);
    rig.quiet(15);
    ASSERT_EQ(rig.log.all<Frame>().size(), 16u) << startMs;
    EXPECT_EQ(rig.log.all<Frame>()[0].frame.t, firstT) << startMs;
  }
}

// Speech at 800 ms pulls in 15 pre-roll frames, so the utterance starts at 800 - 300 = 500 ms. 15
// + 1 + 15 = 31 frames are 620 ms: ten full packets and 20 ms left over, which go out as an
// eleventh packet of full length.
TEST(PipelineTest, AnIsolatedSpeechFrameMakesElevenPacketsOfSixtyMilliseconds) {
  auto settings = audioChannel(60, 3);  // ignored without a transcriber
  settings.startSeq = 7;
  Rig rig(std::move(settings));
  // Before any packet is sent, the last number is one below the start number.
  EXPECT_EQ(rig.pipeline->lastSeq(), 6);
  rig.quiet(40);
  rig.loud(1);  // at 800 ms
  rig.quiet(30);

  const auto frames = rig.log.all<Frame>();
  ASSERT_EQ(frames.size(), 11u);
  EXPECT_EQ(seqs(frames), range(7, 1, 11));
  EXPECT_EQ(times(frames), range(500, 60, 11));
  for (const Frame& frame : frames) {
    EXPECT_EQ(packetSamples(frame), 2880);
    EXPECT_EQ(frame.frame.channel, 1);
  }
  // The end repeats the number of the last packet, 7 + 10 = 17. Its time is that of the last
  // frame, 500 + 30 * 20 = 1100 ms.
  EXPECT_EQ(rig.log.all<UtteranceEnd>(), (std::vector<UtteranceEnd>{{1, 17, 1100}}));
  EXPECT_EQ(rig.pipeline->lastSeq(), 17);
  // The utterance end comes after its last packet.
  EXPECT_TRUE(std::holds_alternative<UtteranceEnd>(rig.log.events.back()) ||
              std::holds_alternative<ChannelEvents::Level>(rig.log.events.back()));
  EXPECT_TRUE(rig.log.all<ChannelEvents::Speech>().empty());
  EXPECT_TRUE(rig.log.all<Speaking>().empty());
}

TEST(PipelineTest, PacketsShorterThanAGateFrameEachGetTheirNumberAndTime) {
  for (int64_t frameMs : {5, 10}) {
    Rig rig(audioChannel(frameMs, std::nullopt));
    rig.quiet(2);
    rig.loud(2);
    rig.quiet(20);  // 19 frames in the utterance: 2 pre-roll, 2 speech, 15 hang-over
    const auto frames = rig.log.all<Frame>();
    // 19 frames of 20 ms are 380 ms: 76 packets of 5 ms or 38 of 10 ms.
    const int count = static_cast<int>(19 * 20 / frameMs);
    ASSERT_EQ(frames.size(), static_cast<size_t>(count)) << frameMs;
    EXPECT_EQ(seqs(frames), range(0, 1, count));
    EXPECT_EQ(times(frames), range(0, frameMs, count));
    for (const Frame& frame : frames) EXPECT_EQ(packetSamples(frame), frameMs * 48);
    // The end carries the start of the last 20 ms frame, 18 * 20 = 360, not that of the last
    // packet, which would be 375 or 370.
    EXPECT_EQ(rig.log.all<UtteranceEnd>(), (std::vector<UtteranceEnd>{{1, count - 1, 360}}));
  }
}

TEST(PipelineTest, NumbersAndTimesAtTheLimitsStopThereInsteadOfOverflowing) {
  struct Case {
    int64_t startSeq;
    int64_t startMs;
    int64_t lastSeqBefore;
  };
  // The number before the first packet is also clamped: a start at the minimum reports the
  // minimum, because one less cannot be represented.
  const Case cases[] = {
      {kMax - 1, 0, kMax - 2},
      {kMax, kMax, kMax - 1},
      {kMin, kMin, kMin},
      {4294967295, kMax - 5, 4294967294},
  };
  auto upTo = [](int64_t from, int count) {
    std::vector<int64_t> numbers;
    // Compares against kMax - i before adding, so the expected values do not overflow themselves.
    // From kMax - 1 this gives kMax - 1, kMax, kMax and so on.
    for (int i = 0; i < count; ++i) numbers.push_back(from > kMax - i ? kMax : from + i);
    return numbers;
  };
  // The maximum ends in 807, so rounding down to a multiple of 20 ends in 800. The next 10 ms
  // packet would end in 810, beyond the limit, and is therefore expected at kMax, like those after
  // it.
  const int64_t lastT = kMax / 20 * 20;
  for (const Case& c : cases) {
    auto settings = audioChannel(10, std::nullopt);
    settings.startSeq = c.startSeq;
    settings.startMs = c.startMs;
    Rig rig(std::move(settings));
    EXPECT_EQ(rig.pipeline->lastSeq(), c.lastSeqBefore);
    rig.loud(1);
    rig.quiet(15);  // 16 frames in the utterance: 32 packets of 10 ms
    const auto frames = rig.log.all<Frame>();
    EXPECT_EQ(seqs(frames), upTo(c.startSeq, 32)) << c.startSeq;
    const auto ends = rig.log.all<UtteranceEnd>();
    ASSERT_EQ(ends.size(), 1u);
    // Once numbers are clamped, several packets share one, so the end and lastSeq() are compared
    // with the last packet actually sent rather than with a count.
    EXPECT_EQ(ends[0].seq, frames.back().frame.seq);
    EXPECT_EQ(rig.pipeline->lastSeq(), frames.back().frame.seq);
    if (c.startMs == kMax) {
      EXPECT_EQ(frames[0].frame.t, lastT);
      EXPECT_EQ(frames[1].frame.t, kMax);
      EXPECT_EQ(frames[31].frame.t, kMax);
    }
  }
}

// 20 frames fill six 60 ms packets with 18 frames; the other two are discarded at the pause. The
// discarded audio takes no number, so numbering goes on at 6 after the channel is enabled again.
TEST(PipelineTest, PausingMidUtteranceDropsThePartialPacketAndSendsNoEnd) {
  Rig rig(audioChannel(60, std::nullopt));
  rig.quiet(15);
  rig.loud(5);  // 20 frames: six packets and two frames gathered
  ASSERT_EQ(rig.log.all<Frame>().size(), 6u);
  rig.pipeline->setEnabled(false);
  rig.log.clear();
  rig.loud(20);
  rig.quiet(20);
  // Only levels while disabled, every tenth frame.
  EXPECT_EQ(rig.log.events.size(), 4u);
  EXPECT_EQ(rig.log.all<ChannelEvents::Level>().size(), 4u);

  rig.pipeline->setEnabled(true);
  rig.quiet(2);
  rig.loud(1);
  rig.quiet(20);
  const auto frames = rig.log.all<Frame>();
  ASSERT_EQ(frames.size(), 6u);  // 2 pre-roll + 1 speech + 15 hang-over frames
  EXPECT_EQ(seqs(frames), range(6, 1, 6));
  // Time keeps running while disabled: 20 frames before and 40 during the pause put the next one
  // at 1200 ms. Starting there also shows that the quiet frames heard while disabled do not serve
  // as pre-roll.
  EXPECT_EQ(frames[0].frame.t, (20 + 40) * 20);
  EXPECT_EQ(rig.log.all<UtteranceEnd>().size(), 1u);
  EXPECT_EQ(rig.log.all<UtteranceEnd>()[0].seq, 11);
}

TEST(PipelineTest, EncodesWithATranscriberOnlyWhenTheSinkKeepsAudio) {
  struct Case {
    bool transcriber;
    bool keepsAudio;
    size_t packets;
  };
  // With a transcriber the pad-frame override (0) holds: an utterance of three frames.
  for (const Case c : {Case{false, false, 17}, Case{true, false, 0}, Case{true, true, 3}}) {
    auto settings = audioChannel(20, 0);
    settings.keepsAudio = c.keepsAudio;
    Rig rig(std::move(settings),
            c.transcriber ? std::make_shared<FakeTranscriber>(false, false) : nullptr);
    EXPECT_EQ(rig.pipeline->encodes(), c.packets > 0);
    rig.loud(2);
    rig.quiet(16);
    EXPECT_EQ(rig.log.all<Frame>().size(), c.packets);
    // Utterance ends go to the sink only for channels without a transcriber.
    EXPECT_EQ(rig.log.all<UtteranceEnd>().size(), c.transcriber ? 0u : 1u);
    EXPECT_EQ(rig.log.all<ChannelEvents::Speech>().size(), c.transcriber ? 3u : 0u);
  }
}

TEST(PipelineTest, AFrameLengthOpusCannotEncodeFailsOnlyWhenTheChannelEncodes) {
  EventLog log;
  // None of these is a frame length Opus accepts. The -1 in the message is its bad-argument code,
  // raised from the constructor. With a transcriber and audio not kept, no encoder is needed and
  // the same lengths are harmless.
  for (int64_t frameMs : {0, 30, 50, 2500}) {
    try {
      ChannelPipeline pipeline(audioChannel(frameMs, std::nullopt), log.sink());
      ADD_FAILURE() << frameMs;
    } catch (const CaptureError& error) {
      EXPECT_EQ(error.description(), "The audio encoder could not start (-1).");
    }
    auto settings = audioChannel(frameMs, std::nullopt);
    settings.transcriber = std::make_shared<FakeTranscriber>(false, false);
    EXPECT_NO_THROW(ChannelPipeline(std::move(settings), log.sink()));
  }
}

TEST(PipelineTest, ReachesThePauseAtTheTenthQuietFrameAndEndsTheUtteranceLater) {
  Rig rig(audioChannel(20, std::nullopt), std::make_shared<FakeTranscriber>(false, true));
  rig.quiet(60);
  rig.loud(3);  // 1200 ... 1240 ms
  rig.quiet(60);
  auto& fake = *rig.transcriber;
  // 50 pre-roll frames (the default with a transcriber), 3 speech, 50 hang-over.
  ASSERT_EQ(fake.fed.size(), 103u);
  // Fed pairs a frame's time with whether it was speech. Speech starts at 1200 ms, so 50 pre-roll
  // frames reach back to 200, and 50 hang-over frames after 1240 run to 2240.
  EXPECT_EQ(fake.fed.front(), (Fed{200, false}));
  EXPECT_EQ(fake.fed[50], (Fed{1200, true}));
  EXPECT_EQ(fake.fed.back(), (Fed{2240, false}));
  // Resuming reports the quiet that came before speech, here the 50 pre-roll frames, 1000 ms. The
  // pause is reported once, after 10 * 20 = 200 ms of quiet, long before the hang-over runs out.
  EXPECT_EQ(fake.resumedAfter, std::vector<int64_t>{1000});
  EXPECT_EQ(fake.quietFor, std::vector<int64_t>{200});
  EXPECT_EQ(fake.utteranceEnds, 1);
  EXPECT_EQ(rig.log.all<ChannelEvents::Speech>().size(), 103u);
}

TEST(PipelineTest, APauseSendsTheWordsSoFarAsQuietWordsWithoutVoiceLabels) {
  auto fake = std::make_shared<FakeTranscriber>(true, false);
  // Padding of 50 frames keeps the utterance open through both ten-frame pauses, so they count as
  // pauses within it rather than as its end.
  Rig rig(audioChannel(20, 50), fake);
  rig.loud(2);
  fake->soFar = "hello there";
  rig.quiet(10);  // the tenth quiet frame is at 220 ms
  EXPECT_EQ(rig.log.all<Words>(), (std::vector<Words>{{1, 220, "hello there", true, {}}}));
  EXPECT_FALSE(rig.pipeline->currentPauseVoices());

  // A flush of the same text repeats nothing; a pause without words sends nothing.
  rig.words("hello there");
  rig.flush();
  fake->soFar = "";
  rig.loud(1);
  rig.quiet(10);
  EXPECT_EQ(rig.log.all<Words>().size(), 1u);
}

// With no padding the first utterance closes at 520 ms. The spacing is not reset by the new one:
// 800 is only 300 ms after the notice at 500, so the next goes out at 1000, the first frame at
// least 500 ms later.
TEST(PipelineTest, SpeakingNoticesAreSpacedByHalfASecondOfCaptureTime) {
  auto fake = std::make_shared<FakeTranscriber>(false, false);
  fake->soFar = "so far";
  Rig rig(audioChannel(20, 0), fake);
  rig.loud(26);   // 0 ... 500 ms
  rig.quiet(14);  // the utterance ends at 520 ms
  rig.loud(15);   // a new one at 800 ms: 300 ms after the last notice
  std::vector<int64_t> noticeTimes;
  for (const Speaking& notice : rig.log.all<Speaking>()) {
    noticeTimes.push_back(notice.t);
    EXPECT_EQ(notice.text, "so far");
    EXPECT_FALSE(notice.speaker);
  }
  EXPECT_EQ(noticeTimes, (std::vector<int64_t>{0, 500, 1000}));
}

TEST(PipelineTest, WordsAreCoalescedAndNeverRepeated) {
  auto fake = std::make_shared<FakeTranscriber>(true, false);
  Rig rig(audioChannel(20, 50), fake);
  rig.quiet(3);
  rig.words("one");
  rig.words("one two");
  rig.words("one two three");
  // The first text starts the timer; the next two replace the text without starting another.
  EXPECT_EQ(rig.clock->delays(),
            std::vector<std::chrono::nanoseconds>{ChannelPipeline::kWordsEvery});
  rig.flush();
  // Sent at the next frame's time; quiet because no speech came yet.
  EXPECT_EQ(rig.log.all<Words>(), (std::vector<Words>{{1, 60, "one two three", true, {}}}));

  rig.loud(1);
  rig.words("one two three");
  rig.flush();
  EXPECT_EQ(rig.log.all<Words>().size(), 1u) << "unchanged text";
  // Empty text is not sent, but it clears what counts as already sent, so the same words may go
  // out once more below.
  rig.words("");
  rig.flush();
  EXPECT_EQ(rig.log.all<Words>().size(), 1u) << "empty text";
  rig.words("one two three");
  rig.flush();
  ASSERT_EQ(rig.log.all<Words>().size(), 2u) << "the same text after an empty one";
  // Four frames have been fed, so the next one's time is 80 ms. The quiet flag is now false
  // because the latest frame was speech.
  EXPECT_EQ(rig.log.all<Words>()[1], (Words{1, 80, "one two three", false, {}}));
}

TEST(PipelineTest, PausingEndsTheTranscribersUtteranceWithoutAnUtteranceEnd) {
  auto fake = std::make_shared<FakeTranscriber>(false, false);
  auto settings = audioChannel(20, 5);
  settings.keepsAudio = true;
  Rig rig(std::move(settings), fake);
  rig.loud(3);
  rig.pipeline->setEnabled(false);
  rig.loud(3);
  // The transcriber must still be told that its utterance is over, though the sink gets no end.
  // Frames fed after the pause reach neither the transcriber nor the encoder.
  EXPECT_EQ(fake->utteranceEnds, 1);
  EXPECT_EQ(fake->fed.size(), 3u);
  EXPECT_EQ(rig.log.all<Frame>().size(), 3u);
  EXPECT_TRUE(rig.log.all<UtteranceEnd>().empty());
}

class ScriptedDetector : public SpeechStream {
 public:
  // Ignores the samples; the gain test feeds no audio, so only the presence of a detector matters
  // there.
  float process(std::span<const float>) override { return 1; }
};

TEST(PipelineTest, LevelGainOnlyWithADetectorAndNormalisation) {
  EventLog log;
  auto settings = audioChannel(20, 0);
  settings.normalizeLevel = true;
  EXPECT_FALSE(ChannelPipeline(std::move(settings), log.sink()).levelGain());

  // The settings were moved from, so they are assigned afresh before each further case.
  settings = audioChannel(20, 0);
  settings.detector = std::make_unique<ScriptedDetector>();
  EXPECT_FALSE(ChannelPipeline(std::move(settings), log.sink()).levelGain());

  settings = audioChannel(20, 0);
  settings.detector = std::make_unique<ScriptedDetector>();
  settings.normalizeLevel = true;
  settings.startGainDB = 7;
  // With both conditions met, the gain starts at the configured 7 dB before any audio has been
  // heard.
  EXPECT_EQ(ChannelPipeline(std::move(settings), log.sink()).levelGain(), 7.0f);
}

TEST(PipelineTest, WordsAndFlushesAfterThePipelineIsGoneDoNothing) {
  EventLog log;
  auto clock = std::make_shared<ManualClock>();
  auto fake = std::make_shared<FakeTranscriber>(true, false);
  auto settings = audioChannel(20, 0);
  settings.transcriber = fake;
  auto pipeline = std::make_unique<ChannelPipeline>(std::move(settings), log.sink(), clock);
  fake->onWords("pending");
  // Waits until the text has been taken from the queue and the timer started; otherwise the
  // pipeline could be destroyed with no flush pending and the test would miss its case.
  pipeline->lastSeq();
  ASSERT_EQ(clock->delays().size(), 1u);
  pipeline.reset();
  // Cancelled: nothing is posted to the queue that is gone.
  clock->advance(ChannelPipeline::kWordsEvery);
  fake->onWords("late");
  EXPECT_TRUE(log.events.empty());
}

TEST(PipelineTest, TheRuntimesTimerFlushesWordsFiftyMillisecondsLater) {
  EventLog log;
  auto fake = std::make_shared<FakeTranscriber>(true, false);
  auto settings = audioChannel(20, 0);
  settings.transcriber = fake;
  // Declared before the pipeline, whose sink refers to it, so it outlives the pipeline. It can be
  // fulfilled only once, which fits the single text sent here.
  std::promise<void> sent;
  ChannelPipeline pipeline(std::move(settings), [&](const ChannelEvent& event) {
    if (std::holds_alternative<Words>(event)) sent.set_value();
  });
  // Taken before the words are handed over, so the measured time covers the whole timer delay.
  // Only the lower bound is checked, since a busy machine may deliver later.
  const auto start = std::chrono::steady_clock::now();
  fake->onWords("on time");
  sent.get_future().wait();
  EXPECT_GE(std::chrono::steady_clock::now() - start, ChannelPipeline::kWordsEvery);
}

}  // namespace
}  // namespace brimlow

namespace brimlow {
namespace {

// A labelling channel that spoke at 0 and 20 ms and reaches its pause at 220 ms.
struct LabelledPause : ::testing::Test {
  void SetUp() override {
    fake = std::make_shared<FakeTranscriber>(true, true);
    rig = std::make_unique<Rig>(audioChannel(20, 50), fake);
    rig->loud(2);
    // Set after the two speech frames, so the speaking notice at 0 ms still has empty text.
    fake->soFar = "words so far";
  }
  // Leaves the count of pauses without words at its default; a test that expects one sets it
  // afterwards.
  PauseVoices tally(int withWords, int theirs, int unsure, int yours,
                    std::map<NotTheirs, int64_t> why = {}) {
    PauseVoices expected;
    expected.withWords = withWords;
    expected.theirs = theirs;
    expected.unsure = unsure;
    expected.yours = yours;
    expected.notTheirs = std::move(why);
    return expected;
  }
  // Dereferences without a check, which relies on the fixture's fake labelling voices; a channel
  // without labels has no tally.
  PauseVoices pauses() { return *rig->pipeline->currentPauseVoices(); }

  std::shared_ptr<FakeTranscriber> fake;
  std::unique_ptr<Rig> rig;
};

using PipelinePauseTest = LabelledPause;

// The pause counts as unsure as soon as it is reached with words but no verdict. When the words so
// far become empty during the pause, they can no longer be attributed: the reason is replaced,
// while the counts stay at one.
TEST_F(PipelinePauseTest, UnjudgedWordsWhoseLineGoesOutFirstAreGivenUpAsUnsure) {
  rig->quiet(10);
  EXPECT_EQ(pauses(), tally(1, 0, 1, 0, {{NotTheirs::notJudgedYet, 1}}));
  fake->soFar = "";
  rig->quiet(1);
  EXPECT_EQ(pauses(), tally(1, 0, 1, 0, {{NotTheirs::lineOutFirst, 1}}));
  EXPECT_TRUE(rig->log.all<Words>().empty());
}

TEST_F(PipelinePauseTest, AVoiceJudgedTheirsDuringThePauseSendsItsWordsLate) {
  rig->quiet(10);
  fake->heard = HeardVoice{"them", 300, 100, std::nullopt};
  // The third value of the heard voice selects the text: 100 there picks since[100], so only the
  // words from that point are sent, not the whole text so far.
  fake->since[100] = "their words";
  rig->quiet(1);
  EXPECT_EQ(rig->log.all<Words>(), (std::vector<Words>{{1, 240, "their words", true, "them"}}));
  // The verdict moves the same pause from unsure to theirs and removes its reason; it is not
  // counted as a second pause.
  EXPECT_EQ(pauses(), tally(1, 1, 0, 0));
  rig->quiet(5);
  EXPECT_EQ(rig->log.all<Words>().size(), 1u);
}

TEST_F(PipelinePauseTest, TheirVoiceAtThePauseSendsAtOnce) {
  fake->heard = HeardVoice{"them", 0, 0, std::nullopt};
  fake->since[0] = "theirs";
  rig->quiet(10);
  EXPECT_EQ(rig->log.all<Words>(), (std::vector<Words>{{1, 220, "theirs", true, "them"}}));
  EXPECT_EQ(pauses(), tally(1, 1, 0, 0));
}

// The label "you" keeps the words from being sent. The next speech frame, at 240 ms, closes the
// pause and counts it under yours.
TEST_F(PipelinePauseTest, TheUsersVoiceIsGivenUpAtTheNextSpeechFrame) {
  fake->heard = HeardVoice{"you", 0, 0, std::nullopt};
  rig->quiet(10);
  rig->loud(1);
  EXPECT_EQ(pauses(), tally(1, 0, 0, 1, {{NotTheirs::you, 1}}));
  // Speech resumed after the pre-roll (none) and after the ten quiet frames.
  EXPECT_EQ(fake->resumedAfter, (std::vector<int64_t>{0, 200}));
  EXPECT_EQ(fake->quietFor, std::vector<int64_t>{200});
}

TEST_F(PipelinePauseTest, TheirWordsHeldBackGoUpWithALaterFlush) {
  // No entry exists in since yet, so the voice is known but there is no text to send: the pause
  // stays unsure, as held back, until the later flush finds the words.
  fake->heard = HeardVoice{"them", 0, 0, std::nullopt};
  rig->quiet(10);
  EXPECT_EQ(pauses(), tally(1, 0, 1, 0, {{NotTheirs::heldBack, 1}}));
  fake->since[0] = "at last";
  rig->words("at last");
  rig->flush();
  EXPECT_EQ(rig->log.all<Words>(), (std::vector<Words>{{1, 240, "at last", true, "them"}}));
  EXPECT_EQ(pauses(), tally(1, 1, 0, 0));
}

TEST_F(PipelinePauseTest, AFlushOfAnotherVoiceSendsNothingAndKeepsTheReason) {
  rig->quiet(10);
  // A verdict without a label, only a reason. The flush replaces "not judged yet" with that reason
  // and sends nothing.
  fake->heard = HeardVoice{std::nullopt, 0, 0, NotTheirs::likeThePrint};
  rig->words("mine");
  rig->flush();
  EXPECT_TRUE(rig->log.all<Words>().empty());
  EXPECT_EQ(pauses(), tally(1, 0, 1, 0, {{NotTheirs::likeThePrint, 1}}));
}

TEST_F(PipelinePauseTest, PausesWithoutWordsAndPausingTheCaptureAreTallied) {
  fake->soFar = "";
  rig->quiet(10);
  PauseVoices expected = tally(0, 0, 0, 0);
  expected.noWordsYet = 1;
  EXPECT_EQ(pauses(), expected);

  fake->soFar = "cut short";
  // Speech reopens the quiet count within the same utterance, so ten more quiet frames make a
  // second pause. Disabling the channel then closes it with its reason unchanged, and the earlier
  // pause without words stays counted separately.
  rig->loud(1);
  rig->quiet(10);
  rig->pipeline->setEnabled(false);
  rig->quiet(1);
  expected = tally(1, 0, 1, 0, {{NotTheirs::notJudgedYet, 1}});
  expected.noWordsYet = 1;
  EXPECT_EQ(pauses(), expected);
  EXPECT_EQ(fake->utteranceEnds, 1);
}

TEST_F(PipelinePauseTest, SpeakingNoticesCarryTheVoiceVerdict) {
  fake->heard = HeardVoice{"them", 0, 0, std::nullopt};
  fake->since[0] = "hey";
  // Continues from the fixture's two frames, so these cover 40 to 520 ms and the second notice
  // falls due at 500. It carries the voice's own words from since[0], not the text so far.
  rig->loud(25);  // up to 520 ms
  const auto notices = rig->log.all<Speaking>();
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[0], (Speaking{1, 0, "", std::nullopt}));  // no voice judged at 0 ms
  EXPECT_EQ(notices[1], (Speaking{1, 500, "hey", "them"}));
}

}  // namespace
}  // namespace brimlow
