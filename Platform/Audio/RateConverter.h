// Streaming sample-rate conversion of mono float audio (libsamplerate, medium-quality sinc).
//
// One converter per stream: a live stream never tells it that input ended, so its filter and
// phase state carry across calls and consecutive outputs join seamlessly; a stream that does
// end (a file) drains the last few milliseconds the filter still holds. Output comes steadily (441
// in at 44.1 kHz → 480 out at 48 kHz per call once primed) with a millisecond or two of latency.
// Not safe for concurrent use.
//
//   auto converter = RateConverter::make(44100, 48000);   // nullptr when the pair is refused
//   std::vector<float> out;
//   if (!converter->process(block, out)) log(converter->lastError());
#pragma once

#include <memory>
#include <span>
#include <string>
#include <vector>

struct SRC_STATE_tag;

namespace brimlow {

class RateConverter {
 public:
  // nullptr when either rate is not positive or their ratio is beyond the library's range.
  static std::unique_ptr<RateConverter> make(double fromRate, double toRate);
  ~RateConverter();
  RateConverter(const RateConverter&) = delete;
  RateConverter& operator=(const RateConverter&) = delete;

  double ratio() const { return ratio_; }

  // Appends the converted samples of `input` to `output`. On failure returns false, leaves
  // `output` as it was and keeps the library's text in lastError().
  bool process(std::span<const float> input, std::vector<float>& output);
  const std::string& lastError() const { return lastError_; }

  // Ends the stream: appends what the filter still holds, so that the whole output matches the
  // whole input's length. Nothing may be processed afterwards. False as process() is.
  bool drain(std::vector<float>& output);

 private:
  RateConverter(SRC_STATE_tag* state, double ratio);
  bool run(std::span<const float> input, bool ending, std::vector<float>& output);

  SRC_STATE_tag* state_;
  double ratio_;
  std::string lastError_;
};

}  // namespace brimlow
