// An executor served by whichever thread calls run(): the main thread serves mainLoop() for
// good, and tests drive loops of their own.
//
//   RunLoop loop;
//   loop.post([&] { ...; loop.quit(); });
//   loop.run();                      // returns after the quit job
//   int n = rt::blockingWait(loop, answer());   // an idle loop is served by the waiter
#pragma once

#include <atomic>
#include <cstddef>

#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/JobQueue.h"

namespace brimlow::rt {

class RunLoop final : public Executor {
 public:
  RunLoop() = default;
  ~RunLoop() override;
  RunLoop(const RunLoop&) = delete;
  RunLoop& operator=(const RunLoop&) = delete;

  void post(Job job) override;
  // Serves jobs on the calling thread until a quit() posted before or during the run.
  void run();
  // Makes run() return once the jobs posted before it have run.
  void quit();
  // Runs what is queued, including jobs those post, until the queue is empty.
  size_t runUntilIdle();
  // Serves the loop on the caller until done(); done() must turn true in one of its jobs.
  bool serveUntil(const std::function<bool()>& done) override;

 private:
  bool claim();
  void release();

  detail::JobQueue jobs_;
  std::atomic<bool> served_{false};
  bool quitRequested_ = false;
};

// The process-wide loop the main thread serves: the main actor and main queue.
RunLoop& mainLoop();

}  // namespace brimlow::rt
