// The part the synthetic and looping-file test sources share: start, stop, and a tick every
// 20 ms that hands on each 960-sample block that has fallen due, stamped with the host time of
// its first sample on the source's own timeline (never the moment of a late tick), paced by
// BlockPacer.
//
//   class Hum final : public PacedSource {
//     Hum() : PacedSource("helper.hum") {}
//     ~Hum() override { stop(); }   // before the block maker goes
//     void makeBlock(int64_t firstSample, std::span<float> block) override { ... }
//   };
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "BLCapture/Audio/BlockPacer.h"
#include "BLCapture/Audio/SourceTicks.h"
#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/SessionClock.h"

namespace brimlow {

class PacedSource : public AudioSource {
 public:
  // `name` names the ticking thread; the clock and the tick executor as for SourceTicks.
  explicit PacedSource(std::string name, std::shared_ptr<SessionClock> clock = {},
                       rt::Executor* ticksOn = nullptr);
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
  // One start's state; a tick keeps it alive even when the source is stopped from inside it.
  struct Run {
    Run(uint64_t start, OnSamples deliver) : pacer(start), onSamples(std::move(deliver)) {}
    BlockPacer pacer;
    OnSamples onSamples;
    std::vector<float> block = std::vector<float>(BlockPacer::kBlockSamples);
    std::atomic<bool> stopped = false;
  };

  void tick(Run& run);

  std::mutex lock_;  // start and stop against each other; never held by a tick
  SourceTicks ticks_;
  std::shared_ptr<Run> run_;
};

}  // namespace brimlow
