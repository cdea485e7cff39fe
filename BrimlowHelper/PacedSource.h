// The part the synthetic and looping-file test sources share: start, stop, and a tick that
// hands every due 960-sample block to the session, stamped with the time it fell due.
//
//   class Hum final : public PacedSource {
//     ~Hum() override { stop(); }   // before the block maker goes
//     void makeBlock(int64_t firstSample, std::span<float> block) override { ... }
//   };
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "BLCapture/Session/AudioSource.h"
#include "BrimlowHelper/BlockPacer.h"
#include "BrimlowHelper/SourceTicker.h"

namespace brimlow {

class PacedSource : public AudioSource {
 public:
  explicit PacedSource(std::unique_ptr<SourceTicker> ticker);
  // Subclasses call stop() in their own destructor, while makeBlock() still exists.
  ~PacedSource() override = default;

  // Never fails; does nothing while already started.
  void start(OnSamples onSamples) override;
  // No samples are delivered once it returns; a later start begins afresh.
  void stop() override;

 protected:
  // Fills `block` with the samples from `firstSample` (counted from the start) on.
  virtual void makeBlock(int64_t firstSample, std::span<float> block) = 0;

 private:
  void tick();

  std::mutex lock_;  // start and stop against each other; the tick only runs between them
  std::unique_ptr<SourceTicker> ticker_;
  bool started_ = false;
  std::optional<BlockPacer> pacer_;
  OnSamples onSamples_;
  std::vector<float> block_;
};

}  // namespace brimlow
