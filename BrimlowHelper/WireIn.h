// Cuts the shell's byte stream on standard input into commands, on a thread of its own.
//
//   WireIn::start([&](Wire::In in, Wire::Bytes payload) { commands.push({in, payload}); });
//
// End of input is handed on as quit; 5 s later the process exits with 0 whatever still runs
// (a thread of its own waits out those 5 s).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <span>

#include "BrimlowHelper/Wire.h"

namespace brimlow {

class WireIn {
 public:
  // Called on the reader thread, once per command, in arrival order; must not block.
  using Handler = std::function<void(Wire::In command, Wire::Bytes payload)>;

  struct Frame {
    std::optional<Wire::In> command;  // none for a byte that is skipped
    Wire::Bytes payload;
    size_t consumed = 0;
  };

  static constexpr std::chrono::seconds kExitAfterEndOfInput{5};

  // Nothing while the buffer does not yet hold a whole frame.
  static std::optional<Frame> parseFrame(std::span<const uint8_t> buffer);

  // Reads `fd` until end of input, then hands on quit and returns.
  static void read(int fd, const Handler& handler);

  // Starts the detached "wire-in" thread over standard input. After the end of input it runs
  // `atEnd` (when given), and 5 s later ends the process with exit code 0.
  static void start(Handler handler, std::function<void()> atEnd = nullptr);

  // The same thread over any descriptor, running `atEnd` once the input has ended.
  static void start(int fd, Handler handler, std::function<void()> atEnd);

  // Ends the process with exit code 0 5 s from now, whatever still runs; never blocks.
  static void exitSoon();
};

}  // namespace brimlow
