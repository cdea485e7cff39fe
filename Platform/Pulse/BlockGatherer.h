// Gathers a record stream's pieces into blocks of a fixed length before they are handed on.
// The sound server posts whatever its device renders at a time, and that shrinks to a
// millisecond or less when some app plays with low latency; everything after the stream (the
// resampler, the echo canceller, a pipeline's queue and the thread it wakes) then costs per
// piece, not per second of audio. Blocks are counted from the stream's first frame, so a block
// ends exactly where a 10 ms or 20 ms frame of the stream ends and nothing waits for samples it
// does not need. Each block carries the host time of its first frame, taken from the piece it
// began in; a piece that does not carry on the held block's time line (a jump of the stream's
// time line, a time that comes or goes) first hands the held frames on as a short block.
//
//   BlockGatherer gatherer(48000, 1, 480);
//   gatherer.add(piece, pieceHostTime, [](std::span<const float> block, uint64_t hostTime) {...});
//   gatherer.flush(onBlock);   // the stream ends: the held frames go too
//   gatherer.reset();          // the stream starts anew
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

namespace brimlow {

class BlockGatherer {
 public:
  using OnBlock = std::function<void(std::span<const float> interleaved, uint64_t hostTime)>;

  // A piece that starts further than this from where the held frames end is not their
  // continuation.
  static constexpr int64_t kLargestSeam = 1'000'000;  // ns

  BlockGatherer(uint32_t sampleRate, uint32_t channels, uint32_t blockFrames);

  // `interleaved` holds whole frames; `hostTime` is the time of its first frame, 0 when not
  // known. Calls onBlock for every block completed, in order.
  void add(std::span<const float> interleaved, uint64_t hostTime, const OnBlock& onBlock);
  // Hands the held frames on as a short block, if there are any.
  void flush(const OnBlock& onBlock);
  // Drops the held frames.
  void reset();

  // Frames still missing from the held block.
  uint32_t framesWanted() const { return blockFrames_ - heldFrames(); }

 private:
  uint32_t heldFrames() const { return uint32_t(held_.size() / channels_); }
  // Host time `frames` after `start`; 0 stays 0.
  uint64_t after(uint64_t start, uint64_t frames) const;

  uint32_t rate_;
  uint32_t channels_;
  uint32_t blockFrames_;
  std::vector<float> held_;
  uint64_t heldTime_ = 0;
};

}  // namespace brimlow
