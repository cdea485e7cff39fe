#include "Platform/Audio/RateConverter.h"

#include <samplerate.h>

namespace brimlow {

std::unique_ptr<RateConverter> RateConverter::make(double fromRate, double toRate) {
  if (!(fromRate > 0) || !(toRate > 0)) return nullptr;
  const double ratio = toRate / fromRate;
  if (!src_is_valid_ratio(ratio)) return nullptr;
  int error = 0;
  SRC_STATE* state = src_new(SRC_SINC_MEDIUM_QUALITY, 1, &error);
  if (state == nullptr) return nullptr;
  return std::unique_ptr<RateConverter>(new RateConverter(state, ratio));
}

RateConverter::RateConverter(SRC_STATE_tag* state, double ratio) : state_(state), ratio_(ratio) {}

RateConverter::~RateConverter() {
  src_delete(state_);
}

bool RateConverter::process(std::span<const float> input, std::vector<float>& output) {
  return run(input, /*ending=*/false, output);
}

bool RateConverter::drain(std::vector<float>& output) {
  return run({}, /*ending=*/true, output);
}

bool RateConverter::run(std::span<const float> input, bool ending, std::vector<float>& output) {
  static constexpr float kNothing = 0;  // the library wants a pointer even for no input
  const size_t start = output.size();
  size_t used = 0;
  size_t produced = 0;
  // Sized so that one pass normally takes the whole input; the loop only guards the rare case
  // where the library stops early because the output was full.
  size_t room = static_cast<size_t>(static_cast<double>(input.size()) * ratio_) + 64;
  while (true) {
    output.resize(start + produced + room);
    SRC_DATA data{};
    data.data_in = input.empty() ? &kNothing : input.data() + used;
    data.input_frames = static_cast<long>(input.size() - used);
    data.data_out = output.data() + start + produced;
    data.output_frames = static_cast<long>(room);
    data.src_ratio = ratio_;
    data.end_of_input = ending ? 1 : 0;
    if (int error = src_process(state_, &data); error != 0) {
      output.resize(start);
      lastError_ = src_strerror(error);
      return false;
    }
    used += static_cast<size_t>(data.input_frames_used);
    produced += static_cast<size_t>(data.output_frames_gen);
    // At the end the filter is emptied pass by pass, until it gives nothing more.
    const bool done = ending ? data.output_frames_gen == 0
                             : used >= input.size() || data.output_frames_gen < long(room);
    if (done) break;
    room = 64 + static_cast<size_t>(static_cast<double>(input.size() - used) * ratio_);
  }
  output.resize(start + produced);
  return true;
}

}  // namespace brimlow
