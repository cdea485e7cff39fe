/*
 * Checks the encoder against libopus itself: packets are decoded with a plain libopus decoder and
 * the result is correlated with the input at the codec's delay. Further tests cover frame lengths
 * refused at construction, silent and non-finite samples, and input that is not exactly one frame
 * long. Each test builds its own encoder, because an Opus encoder carries state from one packet to
 * the next.
 */
#include "BLCapture/Audio/OpusEncoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <limits>
#include <vector>

#include "BLCapture/Core/CaptureError.h"
#include "Support/Correlation.h"
#include "Support/SpeechFixtures.h"

namespace brimlow {
namespace {

// Asks a throwaway mono 48 kHz VOIP encoder for its look-ahead. The figure depends on the sample
// rate and application, so it fits only encoders set up the same way.
int lookahead() {
  int error = 0;
  ::OpusEncoder* probe = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
  opus_int32 samples = 0;
  opus_encoder_ctl(probe, OPUS_GET_LOOKAHEAD(&samples));
  opus_encoder_destroy(probe);
  return samples;
}

// The codec delay is the encoder's look-ahead give or take a few samples of filter delay.
double correlationAfterDelay(const std::vector<float>& input, const std::vector<float>& decoded) {
  // A look-ahead of 312 samples gives search bounds of 304 and 320. The arithmetic is unsigned, so
  // a delay below 8 would wrap around.
  const auto delay = static_cast<size_t>(lookahead());
  return fixtures::bestCorrelation(input, decoded, delay - 8, delay + 8);
}

// Encodes `input` packet by packet and decodes the packets with libopus.
std::vector<float> roundTrip(OpusEncoder& encoder, const std::vector<float>& input) {
  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  const size_t n = encoder.samplesPerFrame();
  std::vector<float> output;
  // Only whole frames are encoded, so up to n - 1 samples at the end of the input are dropped: at
  // 120 ms, as many as 5759.
  for (size_t at = 0; at + n <= input.size(); at += n) {
    auto packet = encoder.encode(std::span(input).subspan(at, n));
    EXPECT_TRUE(packet);
    // Leaves the loop rather than the function, so the decoder is still destroyed. ASSERT_TRUE
    // cannot be used here, as it needs a void function.
    if (!packet) break;
    EXPECT_LE(packet->size(), OpusEncoder::kMaxPacketBytes);
    std::vector<float> pcm(n);
    const int got =
        opus_decode_float(decoder, packet->data(), static_cast<opus_int32>(packet->size()),
                          pcm.data(), static_cast<int>(n), 0);
    EXPECT_EQ(got, static_cast<int>(n));
    output.insert(output.end(), pcm.begin(), pcm.end());
  }
  opus_decoder_destroy(decoder);
  return output;
}

TEST(OpusEncoderTest, EveryEncodableLengthMakesPacketsThatDecodeBackToTheInput) {
  const std::vector<float> input =
      fixtures::speechSamples(fixtures::espeakMale("Hello there, this is the encoder test."));
  for (int64_t ms : {5, 10, 20, 40, 60, 80, 100, 120}) {
    OpusEncoder encoder(ms);
    EXPECT_EQ(encoder.samplesPerFrame(), static_cast<size_t>(ms * 48)) << ms;
    // The speech must hold at least 5760 samples, the frame length at 120 ms, or first() would
    // reach past its end.
    auto packet = encoder.encode(std::span(input).first(encoder.samplesPerFrame()));
    ASSERT_TRUE(packet) << ms;
    EXPECT_EQ(
        opus_packet_get_nb_samples(packet->data(), static_cast<opus_int32>(packet->size()), 48000),
        ms * 48);

    // The first encoder has already taken in the opening frame, so the round trip needs one with
    // no history.
    OpusEncoder fresh(ms);
    const std::vector<float> decoded = roundTrip(fresh, input);
    EXPECT_GT(correlationAfterDelay(input, decoded), 0.9) << ms << " ms";
  }
}

TEST(OpusEncoderTest, LengthsOpusCannotEncodeFailAtCreation) {
  // Several of these lie between 0 and 120 ms without being Opus frame lengths. The two limits
  // would overflow a 64-bit product with 48, yet must be refused with the same error.
  for (int64_t ms : {int64_t{0}, int64_t{-20}, int64_t{1}, int64_t{2}, int64_t{3}, int64_t{15},
                     int64_t{30}, int64_t{50}, int64_t{2500}, int64_t{140},
                     std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min()}) {
    try {
      OpusEncoder encoder(ms);
      ADD_FAILURE() << ms << " ms was accepted";
    } catch (const CaptureError& error) {
      // The -1 in the text is OPUS_BAD_ARG, expected for each refused length.
      EXPECT_EQ(error.kind(), CaptureError::Kind::encoder);
      EXPECT_EQ(error.description(), "The audio encoder could not start (-1).") << ms;
    }
  }
}

TEST(OpusEncoderTest, SilenceAndNonFiniteSamplesStillMakePackets) {
  OpusEncoder encoder(20);
  EXPECT_TRUE(encoder.encode(std::vector<float>(960, 0.0f)));
  std::vector<float> broken(960, std::numeric_limits<float>::quiet_NaN());
  broken[3] = std::numeric_limits<float>::infinity();
  auto packet = encoder.encode(broken);
  ASSERT_TRUE(packet);

  int error = 0;
  OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
  std::vector<float> pcm(960);
  EXPECT_EQ(opus_decode_float(decoder, packet->data(), static_cast<opus_int32>(packet->size()),
                              pcm.data(), 960, 0),
            960);
  opus_decoder_destroy(decoder);
  // Decoding to near silence, below a thousandth of full scale, shows that NaN and infinity
  // neither reach the decoder's output nor turn into loud noise.
  for (float sample : pcm) ASSERT_TRUE(std::isfinite(sample) && std::fabs(sample) < 1e-3f);
}

TEST(OpusEncoderTest, RefusesInputOfTheWrongLength) {
  OpusEncoder encoder(20);
  // A 20 ms frame is 960 samples. One too few and one too many are both refused, so input is
  // neither padded nor cut.
  EXPECT_FALSE(encoder.encode(std::vector<float>(959, 0.0f)));
  EXPECT_FALSE(encoder.encode(std::vector<float>(961, 0.0f)));
}

}  // namespace
}  // namespace brimlow
