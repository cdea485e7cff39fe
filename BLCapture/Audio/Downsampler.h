// Brings 48 kHz mono float audio down to 16 kHz for voice work (relay, embeddings). One per
// stream: its filter state carries across calls, so each call gives whatever count the stream
// yields (320 per 960 on average, not exactly a third every time). Never fails: empty input
// or a conversion error gives an empty list. Not safe for concurrent use.
//
//   Downsampler downsampler;
//   std::vector<float> voice = downsampler.downsample(frame);
#pragma once

#include <memory>
#include <span>
#include <vector>

#include "Platform/Audio/AudioConverter.h"

namespace brimlow {

class Downsampler {
 public:
  Downsampler();

  std::vector<float> downsample(std::span<const float> samples);

 private:
  std::unique_ptr<AudioConverter> converter_;
};

}  // namespace brimlow
