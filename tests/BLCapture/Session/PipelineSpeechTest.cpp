// Real speech through the energy gate and the Opus pipeline.
#include <gtest/gtest.h>
#include <opus/opus.h>

#include <algorithm>
#include <filesystem>
#include <vector>

#include "BLCapture/Audio/SpeechDetector.h"
#include "BLCapture/Session/ChannelPipeline.h"
#include "BLCapture/Session/PipelineFakes.h"
#include "Support/Correlation.h"
#include "Support/SpeechFixtures.h"

namespace brimlow {
namespace {

using Frame = ChannelEvents::Frame;
using UtteranceEnd = ChannelEvents::UtteranceEnd;

// Has to outlast the hang-over after one phrase and the pre-roll before the next, or neighbouring
// phrases would merge and the utterance counts would not match.
constexpr int kPauseMs = 1000;

struct Fixture {
  std::vector<float> samples;
  std::vector<std::pair<int64_t, int64_t>> phrases;  // [start, end) ms of each spoken phrase
};

// Built once and shared by the tests, since synthesis is slow. One pause leads and one follows
// each phrase, so the first phrase starts at 48000 / 48 = 1000 ms. Sample index and millisecond
// time share one origin: index = ms * 48.
const Fixture& speechWithPauses() {
  static const Fixture fixture = [] {
    Fixture made;
    made.samples.assign(kPauseMs * 48, 0.0f);
    for (const char* phrase :
         {"Good morning everyone.", "Let us begin the meeting now.", "Thank you very much."}) {
      const std::vector<float> spoken = fixtures::speechSamples(fixtures::espeakMale(phrase));
      const int64_t start = static_cast<int64_t>(made.samples.size()) / 48;
      made.phrases.push_back({start, start + static_cast<int64_t>(spoken.size()) / 48});
      made.samples.insert(made.samples.end(), spoken.begin(), spoken.end());
      made.samples.resize(made.samples.size() + kPauseMs * 48, 0.0f);
    }
    return made;
  }();
  return fixture;
}

// One closed utterance. The checks below call front() and back() on the packets, so they need at
// least one.
struct Utterance {
  std::vector<Frame> packets;
  UtteranceEnd end;
};

// Splits the event stream at utterance ends; packets after the last end are left over.
std::vector<Utterance> utterances(const std::vector<ChannelEvent>& events, size_t* leftOver) {
  std::vector<Utterance> found;
  Utterance current;
  for (const ChannelEvent& event : events) {
    if (auto* frame = std::get_if<Frame>(&event)) current.packets.push_back(*frame);
    if (auto* end = std::get_if<UtteranceEnd>(&event)) {
      current.end = *end;
      found.push_back(std::move(current));
      // A moved-from vector has no guaranteed contents, so it is reset before the next utterance
      // collects into it.
      current = {};
    }
  }
  *leftOver = current.packets.size();
  return found;
}

TEST(PipelineSpeechTest, SpokenPhrasesBecomeNumberedTimedUtterancesThatDecodeBack) {
  const Fixture& fixture = speechWithPauses();
  // At 20 ms a packet holds one detection frame; at 60 ms it holds three, so an utterance can end
  // partway through a packet and need padding.
  for (int64_t frameMs : {20, 60}) {
    SCOPED_TRACE(frameMs);
    testing::EventLog log;
    ChannelPipeline::Settings settings;
    settings.channel = 1;
    settings.startSeq = 100;
    settings.frameMs = frameMs;
    auto pipeline = std::make_unique<ChannelPipeline>(std::move(settings), log.sink());
    // 441 samples is a little over 9 ms and does not divide a 960-sample frame, so the pipeline
    // has to join pieces across calls. The last piece may be shorter.
    for (size_t at = 0; at < fixture.samples.size(); at += 441) {
      const size_t n = std::min<size_t>(441, fixture.samples.size() - at);
      pipeline->accept(std::span(fixture.samples).subspan(at, n));
    }
    pipeline.reset();  // runs everything queued

    size_t leftOver = 0;
    const std::vector<Utterance> found = utterances(log.events, &leftOver);
    // Stops here on a mismatch, because the loop below indexes the phrases by utterance.
    ASSERT_EQ(found.size(), fixture.phrases.size());
    EXPECT_EQ(leftOver, 0u);

    const size_t samplesPerPacket = static_cast<size_t>(frameMs * 48);
    // Declared outside the utterance loop because numbering runs on from one utterance to the
    // next. The single decoder does the same, as Opus carries state between packets.
    int64_t nextSeq = 100;
    std::vector<float> encoded;  // what the encoder was given, padding included
    std::vector<float> decoded;
    int error = 0;
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    for (size_t u = 0; u < found.size(); ++u) {
      const Utterance& utterance = found[u];
      const auto [phraseStart, phraseEnd] = fixture.phrases[u];
      const int64_t first = utterance.packets.front().frame.t;
      const int64_t last = utterance.packets.back().frame.t;
      // Pre-roll reaches at most 15 frames before the phrase; the hang-over 15 frames past it.
      EXPECT_EQ(first % 20, 0);
      // 15 frames are 300 ms, and the other 20 ms allow for the frame grid. For the phrase at 1000
      // ms the first packet may start anywhere from 680 to 1300 ms.
      EXPECT_GE(first, phraseStart - 320);
      EXPECT_LE(first, phraseStart + 300);
      EXPECT_GE(utterance.end.t, phraseEnd - 300);
      EXPECT_LE(utterance.end.t, phraseEnd + 320);
      EXPECT_GE(utterance.end.t, last);
      // The end time is the start of the utterance's last 20 ms frame, which lies inside the last
      // packet. For a 60 ms packet at 1200 it can be 1200, 1220 or 1240; with 20 ms packets it
      // equals the packet's own time.
      EXPECT_LT(utterance.end.t, last + frameMs);
      EXPECT_EQ(utterance.end.seq, utterance.packets.back().frame.seq);

      for (size_t p = 0; p < utterance.packets.size(); ++p) {
        const EncodedFrame& packet = utterance.packets[p].frame;
        EXPECT_EQ(packet.seq, nextSeq++);
        EXPECT_EQ(packet.t, first + static_cast<int64_t>(p) * frameMs);
        EXPECT_LE(packet.packet.size(), 1500u);
        std::vector<float> pcm(samplesPerPacket);
        ASSERT_EQ(opus_decode_float(decoder, packet.packet.data(),
                                    static_cast<opus_int32>(packet.packet.size()), pcm.data(),
                                    static_cast<int>(samplesPerPacket), 0),
                  static_cast<int>(samplesPerPacket));
        decoded.insert(decoded.end(), pcm.begin(), pcm.end());
        if (p + 1 == utterance.packets.size()) {
          // The zeros after the utterance come out (past the codec delay) as silence.
          const size_t padFrom = static_cast<size_t>(utterance.end.t + 20 - packet.t) * 48;
          double energy = 0;
          for (size_t i = padFrom + 320; i < samplesPerPacket; ++i) energy += pcm[i] * pcm[i];
          EXPECT_LT(energy, 1e-3) << "packet " << packet.seq;
        }
        // The encoder's input: the capture at the packet's time, zeros after the utterance.
        for (size_t i = 0; i < samplesPerPacket; ++i) {
          // Packet times count from the first captured sample, so this is a direct index into the
          // fixture.
          const int64_t at = packet.t * 48 + static_cast<int64_t>(i);
          const bool inside = at < (utterance.end.t + 20) * 48;
          encoded.push_back(inside ? fixture.samples[static_cast<size_t>(at)] : 0.0f);
        }
      }
    }
    opus_decoder_destroy(decoder);
    // Opus is lossy and delays its output, so the signals are compared by correlation and not
    // sample by sample.
    EXPECT_GT(fixtures::bestCorrelation(encoded, decoded, 300, 320), 0.9);
  }
}

TEST(PipelineSpeechTest, TheNeuralDetectorWithLevelControlFindsTheSamePhrases) {
  const Fixture& fixture = speechWithPauses();
  // Declared before the pipeline, so it outlives the stream made from it, which the pipeline's
  // settings own.
  std::unique_ptr<SpeechDetector> detector =
      SpeechDetector::load(std::filesystem::path(BRIMLOW_BUNDLE_DIR) / "silero_vad.onnx");
  testing::EventLog log;
  ChannelPipeline::Settings settings;
  settings.detector = std::make_unique<SpeechDetector::Stream>(*detector);
  settings.normalizeLevel = true;
  auto pipeline = std::make_unique<ChannelPipeline>(std::move(settings), log.sink());
  // The whole recording goes in as one call here, in contrast to the small pieces above.
  pipeline->accept(fixture.samples);
  // Has to be read before the reset, which destroys the pipeline.
  const std::optional<float> gain = pipeline->levelGain();
  pipeline.reset();

  size_t leftOver = 0;
  const std::vector<Utterance> found = utterances(log.events, &leftOver);
  ASSERT_EQ(found.size(), fixture.phrases.size());
  for (size_t u = 0; u < found.size(); ++u) {
    // Only late starts and early ends fail: a phrase may lose at most 100 ms at its front and 300
    // ms at its tail.
    EXPECT_LE(found[u].packets.front().frame.t, fixture.phrases[u].first + 100);
    EXPECT_GE(found[u].end.t, fixture.phrases[u].second - 300);
  }
  ASSERT_TRUE(gain);
  EXPECT_NE(*gain, LevelControl::kStartGainDB) << "speech steered the gain";
}

}  // namespace
}  // namespace brimlow
