#include "BLCapture/Session/FrameDelivery.h"

#include <utility>

#include "Platform/Runtime/Task.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow {
namespace {

// Holds the receiving end and the sink, never the delivery itself. A sink that fails on one
// item must not cost the items behind it.
rt::Task<void> drain(rt::Stream<std::unique_ptr<FrameDelivery::Item>> items,
                     std::shared_ptr<CaptureSink> sink, rt::OneShot<void> drained) {
  for (;;) {
    std::optional<std::unique_ptr<FrameDelivery::Item>> next = co_await items.next();
    if (!next) break;
    try {
      if (auto* frame = std::get_if<EncodedFrame>(next->get())) {
        rt::Task<void> taking = sink->frame(std::move(*frame));
        co_await taking;  // the next item waits until the sink has taken this frame
      } else {
        const auto& end = std::get<FrameDelivery::UtteranceEnd>(**next);
        sink->utteranceEnd(end.channel, end.seq, end.t);
      }
    } catch (...) {
      // Only that item is lost: the sink's own failures are its to report, and the drain must
      // go on so that drained() settles and a stop never waits for ever.
    }
  }
  drained.settle();
}

}  // namespace

FrameDelivery::FrameDelivery(std::shared_ptr<CaptureSink> sink)
    : FrameDelivery(std::move(sink), rt::WorkerPool::shared()) {}

FrameDelivery::FrameDelivery(std::shared_ptr<CaptureSink> sink, rt::Executor& drainOn) {
  rt::spawn(drainOn, drain(input_, std::move(sink), drained_));
}

FrameDelivery::~FrameDelivery() {
  input_.finish();
}

}  // namespace brimlow
