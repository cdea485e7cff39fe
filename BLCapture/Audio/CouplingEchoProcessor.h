// AEC3 and a noise suppressor run side by side on every chunk; the microphone takes AEC3's
// output while the computer's sound echoes into it (or before that is known) and the noise
// suppressor's otherwise, so that with headphones the user's words are not cut wherever the
// computer plays. AEC3 keeps running either way, so a move back to speakers is noticed, and
// each change is cross-faded over one chunk. The suppressor's output is delayed to line up with
// AEC3's, which lags further behind the microphone.
//
//   CouplingEchoProcessor processor(std::move(aec3), std::move(suppressor), 480, 384);
//   processor.processRender(reference);
//   processor.processCapture(microphone, out);
//   for (auto state : processor.takeCouplingChanges()) log(state);
#pragma once

#include <vector>

#include "BLCapture/Audio/EchoProcessor.h"

namespace brimlow {

class CouplingEchoProcessor final : public EchoProcessor {
 public:
  // `chunk`: samples per decision (10 ms); `suppressorDelay`: samples by which the suppressor's
  // output trails AEC3's less.
  CouplingEchoProcessor(std::unique_ptr<EchoProcessor> canceller,
                        std::unique_ptr<EchoProcessor> suppressor, size_t chunk,
                        size_t suppressorDelay);

  void setDelay(int32_t milliseconds) override;
  int32_t processRender(std::span<float> samples) override;
  // Whole chunks are processed; a shorter tail goes out as it came in.
  int32_t processCapture(std::span<const float> input, std::span<float> output) override;
  float erle() override { return canceller_->erle(); }
  int32_t delay() override { return canceller_->delay(); }
  std::span<const float> linearOutput() override { return linear_; }
  std::vector<EchoCoupling::State> takeCouplingChanges() override;

  EchoCoupling::State state() const { return coupling_.state(); }

 private:
  int32_t processChunk(std::span<const float> input, std::span<float> output);
  void delaySuppressed();
  void judge(std::span<const float> input);
  void mix(std::span<float> output);

  std::unique_ptr<EchoProcessor> canceller_;
  std::unique_ptr<EchoProcessor> suppressor_;
  const size_t chunk_;
  const size_t suppressorDelay_;
  EchoCoupling coupling_;
  std::vector<double> renderPowers_;  // one per rendered chunk not yet matched by a capture
  std::vector<float> cancelled_;
  std::vector<float> suppressed_;
  std::vector<float> suppressedLine_;  // the suppressor's output, `suppressorDelay_` behind
  std::vector<float> linear_;
  float cancellerWeight_ = 1;
  std::vector<EchoCoupling::State> changes_;
};

}  // namespace brimlow
