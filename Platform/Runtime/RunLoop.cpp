/*
 * Serves one job queue on whichever thread claims the loop. The atomic claim admits one server at
 * a time, and a scope marks the thread as on this loop while its jobs run.
 */
#include "Platform/Runtime/RunLoop.h"

namespace brimlow::rt {

RunLoop::~RunLoop() {
  jobs_.close();
}

void RunLoop::post(Job job) {
  jobs_.push(std::move(job));
}

void RunLoop::run() {
  if (!claim()) detail::fatal("RunLoop::run while another thread serves the loop");
  CurrentExecutorScope scope(this);
  // Quitting is itself a queued job, so this reset does not lose a quit that is still waiting in
  // the queue.
  quitRequested_ = false;
  while (!quitRequested_) {
    auto job = jobs_.pop();
    if (!job) break;
    detail::runJob(*job);
  }
  release();
}

void RunLoop::quit() {
  post([this] { quitRequested_ = true; });
}

size_t RunLoop::runUntilIdle() {
  if (!claim()) detail::fatal("RunLoop::runUntilIdle while another thread serves the loop");
  CurrentExecutorScope scope(this);
  size_t count = 0;
  for (; auto job = jobs_.tryPop(); ++count) detail::runJob(*job);
  release();
  return count;
}

bool RunLoop::serveUntil(const std::function<bool()>& done) {
  // Also refuses a call from one of this loop's own jobs, since the claim is still held while that
  // job runs.
  if (!claim()) return false;
  CurrentExecutorScope scope(this);
  while (!done()) {
    auto job = jobs_.pop();
    if (!job) break;
    detail::runJob(*job);
  }
  release();
  return true;
}

bool RunLoop::claim() {
  bool expected = false;
  return served_.compare_exchange_strong(expected, true);
}

void RunLoop::release() {
  served_ = false;
}

RunLoop& mainLoop() {
  static auto* loop = new RunLoop;  // never destroyed: other threads may post until _exit
  return *loop;
}

}  // namespace brimlow::rt
