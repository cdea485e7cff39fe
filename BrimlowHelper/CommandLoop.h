// Routes the shell's commands during a capture run. Pings are answered on the reader thread at
// once, so they never wait behind a slow command; "transcribed" goes straight to the main
// loop, because the stop that waits for it is the command being handled; everything else is
// queued and handed to the target one command at a time, in arrival order.
//
//   CommandLoop loop(service, out, rt::mainLoop());
//   loop.start();                      // reads standard input until it ends
#pragma once

#include <functional>
#include <utility>

#include "BrimlowHelper/Wire.h"
#include "BrimlowHelper/WireOut.h"
#include "Platform/Runtime/Executor.h"
#include "Platform/Runtime/Stream.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {

// What the loop hands the commands to; both run on the loop's executor.
class CommandTarget {
 public:
  virtual ~CommandTarget() = default;
  virtual rt::Task<void> handle(Wire::In command, Wire::Bytes payload) = 0;
  // Resumes a stop that waits for the shell's "transcribed", if one does.
  virtual void endTranscribedWait(bool done) = 0;
};

class CommandLoop {
 public:
  // The target, the writer and the executor must outlive the reader thread, that is the
  // process.
  CommandLoop(CommandTarget& target, WireOut& out, rt::Executor& executor);
  CommandLoop(const CommandLoop&) = delete;
  CommandLoop& operator=(const CommandLoop&) = delete;

  // Reads standard input; the process ends 5 s after its end, or after the first write to
  // standard output that fails.
  void start();
  // Reads `fd`; `atEnd` runs on the reader thread once the input has ended and quit is queued.
  void start(int fd, std::function<void()> atEnd);

  // The reader's handler, on the reader thread.
  void handleIncoming(Wire::In command, Wire::Bytes payload);

 private:
  rt::Task<void> consume();
  void startConsumer();

  CommandTarget& target_;
  WireOut& out_;
  rt::Executor& executor_;
  rt::Stream<std::pair<Wire::In, Wire::Bytes>> commands_;
};

}  // namespace brimlow
