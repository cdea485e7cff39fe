// Turns a channel's gated 48 kHz mono audio into raw Opus packets (no container, no header):
// 32000 bit/s, voice mode, at most 1500 bytes, `frameMs` × 48 samples each. One encoder serves
// every packet of a channel and is never reset.
//
//   OpusEncoder encoder(20);                       // throws CaptureError::encoder on failure
//   if (auto packet = encoder.encode(samples))     // exactly samplesPerFrame() samples
//     send(*packet);
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

struct OpusEncoder;  // libopus's encoder state

namespace brimlow {

class OpusEncoder {
 public:
  static constexpr int32_t kSampleRate = 48000;
  static constexpr int32_t kBitRate = 32000;
  static constexpr size_t kMaxPacketBytes = 1500;

  // Only the lengths Opus can encode in whole milliseconds (5, 10, 20, 40, 60, 80, 100, 120)
  // are accepted; any other fails here with status -1 rather than at every packet.
  explicit OpusEncoder(int64_t frameMs);
  ~OpusEncoder();
  OpusEncoder(const OpusEncoder&) = delete;
  OpusEncoder& operator=(const OpusEncoder&) = delete;

  static bool canEncode(int64_t frameMs);

  int64_t frameMs() const { return frameMs_; }
  size_t samplesPerFrame() const { return samplesPerFrame_; }

  // One packet from exactly samplesPerFrame() samples (non-finite ones count as 0); nothing
  // when the length is wrong or the codec fails.
  std::optional<std::vector<uint8_t>> encode(std::span<const float> frame);

 private:
  int64_t frameMs_;
  size_t samplesPerFrame_;
  ::OpusEncoder* opus_ = nullptr;
  std::vector<float> input_;
  std::vector<uint8_t> output_;
};

}  // namespace brimlow
