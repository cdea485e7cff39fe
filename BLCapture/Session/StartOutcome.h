// A source's start raced against its time-out. The blocking start runs on a thread of its own;
// whichever of start and time-out finishes first settles the outcome, the other loses. A
// source whose start loses to the time-out is stopped at once.
//
//   rt::Task<void> starting = startSourceWithin(source, "them", 15s, onSamples, clock);
//   co_await starting;   // throws on failure
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <string_view>

#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/SessionClock.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {

class StartOutcome {
 public:
  // True when this call settled the start; later calls do nothing and answer false.
  bool succeed() const { return shot_.settle(); }
  bool fail(std::exception_ptr error) const { return shot_.fail(std::move(error)); }

  // Resumes the awaiting start, on its own executor, with success or the error.
  auto operator co_await() const { return shot_.operator co_await(); }

 private:
  rt::OneShot<void> shot_;
};

// The sentence of the error a start that timed out fails with, by the channel's role.
std::string_view startTimeoutSentence(std::string_view role);

// Starts `source` on its own thread and returns once it has started; rethrows its error, or
// throws CaptureError::audio with the role's sentence when `timeout` passes first.
rt::Task<void> startSourceWithin(std::shared_ptr<AudioSource> source, std::string role,
                                 std::chrono::nanoseconds timeout, AudioSource::OnSamples onSamples,
                                 std::shared_ptr<SessionClock> clock);

}  // namespace brimlow
