/*
 * Encodes fixed-length mono float frames into Opus packets with one libopus encoder held for the
 * object's life. The constructor settles the frame length and sizes both work buffers; encode()
 * reuses them and copies out just the bytes written. Frames must come in stream order, because the
 * codec's state carries over from one packet to the next.
 */
#include "BLCapture/Audio/OpusEncoder.h"

#include <opus/opus.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "BLCapture/Core/CaptureError.h"

namespace brimlow {
namespace {

constexpr std::array<int64_t, 8> kEncodableMs = {5, 10, 20, 40, 60, 80, 100, 120};
constexpr int32_t kUnencodableLength = -1;

}  // namespace

bool OpusEncoder::canEncode(int64_t frameMs) {
  return std::find(kEncodableMs.begin(), kEncodableMs.end(), frameMs) != kEncodableMs.end();
}

OpusEncoder::OpusEncoder(int64_t frameMs)
    : frameMs_(frameMs), samplesPerFrame_(0), output_(kMaxPacketBytes) {
  if (!canEncode(frameMs)) throw CaptureError::encoder(kUnencodableLength);
  // For 20 ms: 20 × 48000 / 1000 = 960 samples.
  samplesPerFrame_ = static_cast<size_t>(frameMs * kSampleRate / 1000);
  int status = OPUS_OK;
  opus_ = opus_encoder_create(kSampleRate, 1, OPUS_APPLICATION_VOIP, &status);
  if (status != OPUS_OK || opus_ == nullptr) {
    // The destructor does not run when a constructor throws, so an encoder that was made must be
    // freed here.
    if (opus_ != nullptr) opus_encoder_destroy(opus_);
    throw CaptureError::encoder(status != OPUS_OK ? status : OPUS_ALLOC_FAIL);
  }
  // A rejected bit rate leaves Opus's own default, which still makes valid packets.
  opus_encoder_ctl(opus_, OPUS_SET_BITRATE(kBitRate));
  input_.resize(samplesPerFrame_);
}

OpusEncoder::~OpusEncoder() {
  opus_encoder_destroy(opus_);
}

std::optional<std::vector<uint8_t>> OpusEncoder::encode(std::span<const float> frame) {
  if (frame.size() != samplesPerFrame_) return std::nullopt;
  // A non-finite sample could otherwise linger in the codec's state and spoil later packets too.
  std::transform(frame.begin(), frame.end(), input_.begin(),
                 [](float sample) { return std::isfinite(sample) ? sample : 0.0f; });
  const opus_int32 bytes =
      opus_encode_float(opus_, input_.data(), static_cast<int>(samplesPerFrame_), output_.data(),
                        static_cast<opus_int32>(output_.size()));
  if (bytes < 0) return std::nullopt;
  return std::vector<uint8_t>(output_.begin(), output_.begin() + bytes);
}

}  // namespace brimlow
