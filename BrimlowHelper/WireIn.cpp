/*
 * Collects the bytes read from a descriptor in one growing buffer and cuts them into commands for
 * the handler. A detached thread runs the read loop; parseFrame keeps no state and only looks at
 * the buffer, so a frame may arrive in any number of pieces.
 */
#include "BrimlowHelper/WireIn.h"

#include <poll.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include "BrimlowHelper/ProcessExit.h"

namespace brimlow {
namespace {

constexpr size_t kPingLength = 8;
constexpr size_t kLengthPrefix = 2;

// Blocks until data or end of input; an error that is not a retry counts as end of input.
size_t readAvailable(int fd, std::span<uint8_t> into) {
  for (;;) {
    ssize_t n = ::read(fd, into.data(), into.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    // A non-blocking descriptor with nothing to read is not at its end, so this waits without a
    // time limit and reads again.
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      pollfd wait{fd, POLLIN, 0};
      ::poll(&wait, 1, -1);
      continue;
    }
    return 0;
  }
}

}  // namespace

std::optional<WireIn::Frame> WireIn::parseFrame(std::span<const uint8_t> buffer) {
  if (buffer.empty()) return std::nullopt;
  std::optional<Wire::In> command = Wire::inFromByte(buffer[0]);
  // An unknown byte is used up alone, so cutting goes on at the very next byte.
  if (!command) return Frame{std::nullopt, {}, 1};
  switch (*command) {
    case Wire::In::ping:
      if (buffer.size() < 1 + kPingLength) return std::nullopt;
      return Frame{command, Wire::Bytes(buffer.begin() + 1, buffer.begin() + 1 + kPingLength),
                   1 + kPingLength};
    case Wire::In::stop:
    case Wire::In::pause:
    case Wire::In::resume:
      return Frame{command, {}, 1};
    default:
      break;
  }
  if (buffer.size() < 1 + kLengthPrefix) return std::nullopt;
  // Low byte first: 44 and 1 give 44 + 256 = 300, so the whole frame is 303 bytes.
  size_t length = buffer[1] + 256u * buffer[2];
  size_t whole = 1 + kLengthPrefix + length;
  if (buffer.size() < whole) return std::nullopt;
  return Frame{command, Wire::Bytes(buffer.begin() + 1 + kLengthPrefix, buffer.begin() + whole),
               whole};
}

void WireIn::read(int fd, const Handler& handler) {
  Wire::Bytes buffer;
  std::array<uint8_t, 65536> chunk;
  for (;;) {
    size_t got = readAvailable(fd, chunk);
    if (got == 0) break;
    buffer.insert(buffer.end(), chunk.begin(), chunk.begin() + got);
    size_t offset = 0;
    // For the bytes 2, 5, 3, 0 this hands on stop, then finds an open whose 3 payload bytes are
    // still to come and leaves it.
    while (auto frame = parseFrame(std::span(buffer).subspan(offset))) {
      offset += frame->consumed;
      if (frame->command) handler(*frame->command, std::move(frame->payload));
    }
    // Moves the unfinished frame to the front, where the next chunk is joined to it.
    buffer.erase(buffer.begin(), buffer.begin() + offset);
  }
  // A frame cut short by the end of input is dropped. A quit received as a command does not end
  // the loop, so the handler can see quit twice.
  handler(Wire::In::quit, {});
}

void WireIn::start(Handler handler, std::function<void()> atEnd) {
  start(STDIN_FILENO, std::move(handler), [atEnd = std::move(atEnd)] {
    // The 5 s start only once this has returned.
    if (atEnd) atEnd();
    exitSoon();
  });
}

void WireIn::exitSoon() {
  std::thread([] {
    pthread_setname_np(pthread_self(), "exit-soon");
    std::this_thread::sleep_for(kExitAfterEndOfInput);
    exitProcess(0);
  }).detach();
}

void WireIn::start(int fd, Handler handler, std::function<void()> atEnd) {
  std::thread([fd, handler = std::move(handler), atEnd = std::move(atEnd)] {
    pthread_setname_np(pthread_self(), "wire-in");
    read(fd, handler);
    // Called without a check, so this overload needs a callable here.
    atEnd();
  }).detach();
}

}  // namespace brimlow
