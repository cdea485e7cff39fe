// A whole session over real speech: two sources play synthesised voices in real time into the
// energy gate and Opus, and what reaches the sink is checked against the recordings.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <thread>

#include "BLCapture/Session/CaptureSession.h"
#include "BLCapture/Session/SessionFakes.h"
#include "Platform/Clock/Clock.h"
#include "Support/SpeechFixtures.h"
#include "tests/Support/KeptForever.h"

namespace brimlow {
namespace {

using namespace std::chrono_literals;
using testing::CollectingSink;
using testing::ManualClock;

constexpr size_t kBlock = 480;  // 10 ms buffers
constexpr size_t kFrame = 960;  // one gate frame
constexpr int64_t kStartMs = 1000;

// Plays a recording in real time on a thread of its own, each buffer stamped with the host time
// its first sample is due at.
class PlayingSource : public AudioSource {
 public:
  PlayingSource(std::vector<float> samples, uint64_t firstHostTime, rt::Executor& wake)
      : samples_(std::move(samples)), firstHostTime_(firstHostTime), wake_(wake) {}
  // The thread uses this object's members, and destroying a std::thread that is still joinable
  // ends the process, so the destructor joins it first.
  ~PlayingSource() override { stop(); }

  void start(OnSamples onSamples) override {
    // The callback moves into the thread's own closure, so it lives as long as the playing does.
    thread_ = std::thread([this, onSamples = std::move(onSamples)] { play(onSamples); });
  }
  void stop() override {
    // The flag is set before the join, and play() looks at it once per buffer, so the wait is
    // about one 10 ms buffer once playing has begun. The joinable check lets stop be called twice
    // or before a start.
    stopping_ = true;
    if (thread_.joinable()) thread_.join();
  }

  std::atomic<bool> played{false};
  // Rounds up, as a short last buffer is delivered too: 481 samples make 2 blocks. The expected
  // report uses this as its count of chunks.
  int64_t blocks() const { return int64_t((samples_.size() + kBlock - 1) / kBlock); }

 private:
  void play(const OnSamples& onSamples) {
    for (size_t at = 0, n = 0; at < samples_.size() && !stopping_; at += kBlock, ++n) {
      // Each due time is reckoned from the first, not from the buffer before, so late wake-ups do
      // not add up: buffer 3 is due 30 ms after buffer 0.
      const uint64_t hostTime = firstHostTime_ + n * 10'000'000;
      std::this_thread::sleep_until(std::chrono::steady_clock::time_point(
          std::chrono::nanoseconds(hostTime)));  // CLOCK_MONOTONIC, as host times are
      const size_t count = std::min(kBlock, samples_.size() - at);
      onSamples(std::span(samples_).subspan(at, count), hostTime);
    }
    played = true;
    // The empty task only wakes the loop so that it looks at its condition again. It must follow
    // the flag, or the loop could look too early and sleep on.
    wake_.post([] {});
  }

  std::vector<float> samples_;
  uint64_t firstHostTime_;
  rt::Executor& wake_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// Root mean square of one 20 ms frame, read `lag` samples later than its place: frame 2 with a lag
// of 24 starts at sample 1944. Samples past the end count as silence, so the divisor stays a full
// frame.
float frameRms(const std::vector<float>& samples, size_t frame, size_t lag = 0) {
  double sum = 0;
  for (size_t i = 0; i < kFrame; ++i) {
    const size_t at = frame * kFrame + i + lag;
    const float s = at < samples.size() ? samples[at] : 0.0f;
    sum += double(s) * s;
  }
  return float(std::sqrt(sum / kFrame));
}

// Silence, then each phrase followed by its pause.
std::vector<float> script(double leadSeconds, const std::vector<fixtures::Speech>& phrases,
                          double pauseSeconds) {
  std::vector<float> samples(size_t(leadSeconds * 48000), 0.0f);
  for (const auto& phrase : phrases) {
    auto spoken = fixtures::speechSamples(phrase);
    samples.insert(samples.end(), spoken.begin(), spoken.end());
    samples.resize(samples.size() + size_t(pauseSeconds * 48000), 0.0f);
  }
  return samples;
}

// First and last loud frame of each stretch of speech (gaps under 600 ms do not split).
std::vector<std::pair<int64_t, int64_t>> speechStretches(const std::vector<float>& samples) {
  std::vector<std::pair<int64_t, int64_t>> stretches;
  // A partial frame at the end is ignored.
  const int64_t frames = int64_t(samples.size() / kFrame);
  for (int64_t k = 0; k < frames; ++k) {
    if (frameRms(samples, size_t(k)) < 0.02f) continue;
    // With the last loud frame at 10, one at 39 still extends the stretch and one at 40 begins a
    // new one. The script's pauses of 1 s are 50 frames, long enough to split phrases, while short
    // gaps between words are not.
    if (!stretches.empty() && k - stretches.back().second < 30) {
      stretches.back().second = k;
    } else {
      stretches.push_back({k, k});
    }
  }
  return stretches;
}

// Pearson correlation: 1 means the same shape whatever the loudness, so a codec that changes the
// level a little is not punished. The inputs must be equally long, and neither may be empty or
// constant, or the division is by zero.
double correlation(const std::vector<double>& a, const std::vector<double>& b) {
  double ma = 0, mb = 0;
  for (size_t i = 0; i < a.size(); ++i) ma += a[i], mb += b[i];
  ma /= double(a.size());
  mb /= double(b.size());
  double ab = 0, aa = 0, bb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    ab += (a[i] - ma) * (b[i] - mb);
    aa += (a[i] - ma) * (a[i] - ma);
    bb += (b[i] - mb) * (b[i] - mb);
  }
  return ab / std::sqrt(aa * bb);
}

// The channel's packets decoded in order, each placed at its capture time.
std::vector<float> decodeAtTimes(const std::vector<EncodedFrame>& frames, size_t length) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  // 5760 samples are 120 ms at 48 kHz, the longest an Opus packet can hold. What no packet covers
  // stays silent.
  std::vector<float> out(length, 0.0f), pcm(5760);
  for (const EncodedFrame& frame : frames) {
    // One decoder takes the packets in order because Opus carries state from each to the next. An
    // error gives a negative count, and the copying loop below then does nothing.
    const int n = opus_decode_float(decoder, frame.packet.data(), int(frame.packet.size()),
                                    pcm.data(), int(pcm.size()), 0);
    // Milliseconds since the start times 48 samples: a packet at 1020 ms lands at sample 960.
    const size_t at = size_t(frame.t - kStartMs) * 48;
    for (int i = 0; i < n && at + size_t(i) < length; ++i) out[at + size_t(i)] = pcm[size_t(i)];
  }
  opus_decoder_destroy(decoder);
  return out;
}

// Envelope likeness of the decoded audio to the input over the frames that were sent, at the
// codec's delay (searched).
double envelopeLikeness(const std::vector<float>& input, const std::vector<float>& decoded,
                        const std::vector<EncodedFrame>& frames) {
  double best = -1;
  // Tries 40 delays in steps of half a millisecond, up to just under one frame. Only the decoded
  // side is shifted; the best match stands for the codec's delay.
  for (size_t lag = 0; lag < kFrame; lag += 24) {
    std::vector<double> in, out;
    for (const EncodedFrame& frame : frames) {
      // Turns a capture time back into a frame number of the input: 1500 ms is frame 25.
      const size_t k = size_t(frame.t - kStartMs) / 20;
      in.push_back(frameRms(input, k));
      out.push_back(frameRms(decoded, k, lag));
    }
    best = std::max(best, correlation(in, out));
  }
  return best;
}

std::string expectedSummary(const char* role, const PlayingSource& source, size_t samples,
                            size_t frames, const std::vector<float>& input) {
  // The gate reports the level of every tenth frame, from its first.
  float peak = 0;
  // Only whole frames are measured, since the gate works on full frames of 960 samples.
  for (size_t k = 0; k * kFrame + kFrame <= input.size(); k += 10) {
    peak = std::max(peak, meterValue(frameRms(input, k)));
  }
  char text[200];
  std::snprintf(text, sizeof text,
                "%s: %" PRId64 " chunks / %zu samples in, %zu frames sent, peak %.2f", role,
                source.blocks(), samples, frames, double(peak));
  return text;
}

TEST(SessionSpeechTest, TwoVoicesInRealTimeBecomeNumberedUtterancesThatDecodeToTheirInput) {
  if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
  // The lead of 0.3 s is exactly 15 frames, just enough silence for the full pre-roll before the
  // first phrase.
  const std::vector<float> micInput =
      script(0.3,
             {fixtures::espeakMale("the quarterly numbers look strong"),
              fixtures::espeakMale("we should ship it on friday")},
             1.0);
  const std::vector<float> theirInput = script(0.8,
                                               {fixtures::espeakFemale("can you hear me now"),
                                                fixtures::espeakFemale("please share your screen")},
                                               1.0);
  // The later checks pair each stretch with an utterance, so the recordings must first be seen to
  // fall into two each.
  ASSERT_EQ(speechStretches(micInput).size(), 2u);
  ASSERT_EQ(speechStretches(theirInput).size(), 2u);

  // A main loop that outlives whatever may post to it.
  rt::RunLoop& loop = fixtures::keptForever<rt::RunLoop>();
  // The audio plays in real time but the session's timers follow this clock, which only moves when
  // told to. The periodic report thus comes exactly once, however long the playing takes.
  auto clock = std::make_shared<ManualClock>();
  auto sink = std::make_shared<CollectingSink>();
  // 50 ms ahead, so that the session can start both sources before their first buffer is due.
  const uint64_t firstHostTime = Clock::hostTime() + 50'000'000;
  auto mic = std::make_shared<PlayingSource>(micInput, firstHostTime, loop);
  auto theirs = std::make_shared<PlayingSource>(theirInput, firstHostTime, loop);
  CaptureSession::Options options;
  options.main = &loop;
  options.clock = clock;
  options.makeDetector = [] { return nullptr; };  // the energy gate
  // Neither channel names an echo reference, so no canceller is made and the microphone's levels
  // can be compared with its recording directly.
  auto session = CaptureSession::make(
      {{0, "mixed", mic, {}, {}, true, {}}, {1, "them", theirs, {}, {}, false, {}}}, sink, 15s,
      options);
  std::vector<std::string> reports;
  session->setOnReport([&](const std::string& text) { reports.push_back(text); });
  std::vector<int64_t> announced;
  session->setOnSustainedSpeech([&](int64_t channel) { announced.push_back(channel); });

  auto started = rt::launch(
      loop, session->start({.seqs = {{0, 100}, {1, 7}}, .startMs = kStartMs, .frameMs = 20}));
  // The start's work is posted to this loop, so the loop has to be served; waiting alone would
  // block for ever.
  testing::serveUntilSettled(loop, started);
  started.wait();
  loop.serveUntil([&] { return mic->played && theirs->played; });
  session->gains();  // every pipeline has worked through what it was given
  loop.runUntilIdle();
  clock->advance(5s);
  loop.runUntilIdle();
  auto stopped = rt::launch(loop, session->stop());
  testing::serveUntilSettled(loop, stopped);

  struct Channel {
    int64_t index;
    const char* role;
    const std::vector<float>& input;
    const PlayingSource& source;
    int64_t firstSeq;
  };
  std::vector<std::string> summaries;
  for (const Channel& c :
       {Channel{0, "mixed", micInput, *mic, 100}, Channel{1, "them", theirInput, *theirs, 7}}) {
    SCOPED_TRACE(c.role);
    const auto frames = sink->frames(c.index);
    const auto ends = sink->ends(c.index);
    const auto stretches = speechStretches(c.input);
    ASSERT_EQ(ends.size(), 2u);
    ASSERT_FALSE(frames.empty());

    // Numbers run on from the start number; an end carries its utterance's last number.
    size_t utterance = 0;
    int64_t utteranceStart = frames[0].t;
    for (size_t i = 0; i < frames.size(); ++i) {
      EXPECT_EQ(frames[i].seq, c.firstSeq + int64_t(i));
      EXPECT_EQ(frames[i].t % 20, 0);
      // Within an utterance the packets are 20 ms apart, so a larger step, or the end of the list,
      // marks its last packet.
      const bool lastOfUtterance = i + 1 == frames.size() || frames[i + 1].t - frames[i].t > 20;
      if (!lastOfUtterance) continue;
      // Stops the test before a third utterance would read past the two ends and stretches.
      ASSERT_LT(utterance, 2u);
      EXPECT_EQ(ends[utterance].seq, frames[i].seq);
      // 15 frames of pre-roll before the first loud frame, 15 of hang-over after the last.
      const int64_t wantStart = kStartMs + (stretches[utterance].first - 15) * 20;
      const int64_t wantEnd = kStartMs + (stretches[utterance].second + 15) * 20;
      EXPECT_NEAR(utteranceStart, wantStart, 60);
      EXPECT_NEAR(ends[utterance].t, wantEnd, 60);
      EXPECT_EQ(frames[i].t, ends[utterance].t);
      utterance += 1;
      if (i + 1 < frames.size()) utteranceStart = frames[i + 1].t;
    }
    EXPECT_EQ(utterance, 2u);

    const auto decoded = decodeAtTimes(frames, c.input.size());
    EXPECT_GT(envelopeLikeness(c.input, decoded, frames), 0.9);

    // 150 packets of 20 ms reach the 3000 ms at which sustained speech is announced. Counting
    // stops there, so a longer channel still reads 3000, and a shorter one shows its true sum and
    // is not announced.
    const bool spoke = frames.size() * 20 >= 3000;
    EXPECT_EQ(session->speechMs().at(c.index), spoke ? 3000 : int64_t(frames.size()) * 20);
    EXPECT_EQ(std::count(announced.begin(), announced.end(), c.index), spoke ? 1 : 0);
    summaries.push_back(expectedSummary(c.role, c.source, c.input.size(), frames.size(), c.input));
  }
  ASSERT_EQ(reports.size(), 1u);
  // The channels appear in the order they were given, joined by "; ", with no echo or gain part.
  EXPECT_EQ(reports[0], summaries[0] + "; " + summaries[1]);
}

}  // namespace
}  // namespace brimlow
