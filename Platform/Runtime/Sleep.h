// A pause inside a task that a stop request cuts short. The task comes back to its executor
// either way.
//
//   rt::Task<bool> pause = rt::sleepFor(500ms, stopToken);
//   if (!co_await pause) co_return;   // stopped early
#pragma once

#include <chrono>
#include <stop_token>

#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::rt {

// True when the whole duration passed, false when `stop` was requested first.
inline Task<bool> sleepFor(std::chrono::nanoseconds duration, std::stop_token stop = {}) {
  OneShot<bool> woke;
  woke.settleAfter(duration, true);
  std::stop_callback onStop(stop, [woke] { woke.settle(false); });
  co_return co_await woke;
}

}  // namespace brimlow::rt
