// The ordered hand-over from a session's pipelines to its sink: frames and utterance ends of
// every channel reach the sink one at a time, in the order they were put in, while the audio
// queues never wait for the sink. Releasing the delivery finishes it; what was put in before is
// still delivered, and drained() then settles, so a stop can wait until nothing of its run is
// left in flight.
//
//   auto delivery = std::make_shared<FrameDelivery>(sink);
//   delivery->put(EncodedFrame{...});                  // any thread, never blocks
//   rt::OneShot<void> drained = delivery->drained();
//   delivery.reset();                                  // the last holder lets go
//   co_await drained;                                  // the sink has taken everything
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "BLCapture/Core/CaptureSink.h"
#include "BLCapture/Core/EncodedFrame.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/Stream.h"

namespace brimlow {

class FrameDelivery {
 public:
  struct UtteranceEnd {
    int64_t channel = 0;
    int64_t seq = 0;
    int64_t t = 0;
    bool operator==(const UtteranceEnd&) const = default;
  };
  using Item = std::variant<EncodedFrame, UtteranceEnd>;

  // The drain task runs on `drainOn` (the shared worker pool by default).
  explicit FrameDelivery(std::shared_ptr<CaptureSink> sink);
  FrameDelivery(std::shared_ptr<CaptureSink> sink, rt::Executor& drainOn);
  ~FrameDelivery();
  FrameDelivery(const FrameDelivery&) = delete;
  FrameDelivery& operator=(const FrameDelivery&) = delete;

  void put(Item item) { input_.push(std::make_unique<Item>(std::move(item))); }

  // Settles once the delivery was released and the sink has taken every item put in. Await it
  // from one place at a time (or wait on it from plain threads).
  rt::OneShot<void> drained() const { return drained_; }

 private:
  rt::Stream<std::unique_ptr<Item>> input_;
  rt::OneShot<void> drained_;
};

}  // namespace brimlow
