#include "BLCapture/Session/StartOutcome.h"

#include <string>
#include <thread>
#include <utility>

#include "BLCapture/Core/CaptureChannel.h"
#include "BLCapture/Core/CaptureError.h"
#include "Platform/Runtime/WorkerPool.h"

namespace brimlow {

std::string_view startTimeoutSentence(std::string_view role) {
  if (role == kRoleThem) return "The computer's sound did not start in time. Try again.";
  return "The microphone did not start in time. Try again, or choose another microphone.";
}

rt::Task<void> startSourceWithin(std::shared_ptr<AudioSource> source, std::string role,
                                 std::chrono::nanoseconds timeout, AudioSource::OnSamples onSamples,
                                 std::shared_ptr<SessionClock> clock) {
  StartOutcome outcome;
  // A device start may block for long: never on a pool thread.
  std::thread([source, outcome, onSamples = std::move(onSamples)]() mutable {
    rt::detail::nameThisThread("source-start");
    try {
      source->start(std::move(onSamples));
    } catch (...) {
      outcome.fail(std::current_exception());
      return;
    }
    if (!outcome.succeed()) source->stop();
  }).detach();
  auto timedOut =
      std::make_exception_ptr(CaptureError::audio(std::string(startTimeoutSentence(role))));
  SessionClock::Cancel cancelTimeout = clock->after(
      rt::WorkerPool::shared(), timeout, [outcome, timedOut] { outcome.fail(timedOut); });
  try {
    co_await outcome;
  } catch (...) {
    cancelTimeout();
    throw;
  }
  cancelTimeout();
}

}  // namespace brimlow
