// The wire reader over a byte stream that arrives in pieces cut anywhere: the commands handed
// on must be those of the whole stream framed at once, ending in quit.
//
// Input: one byte n (cuts, n % 16), n bytes of piece lengths, then the stream itself.
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <span>
#include <utility>
#include <vector>

#include "BrimlowHelper/WireIn.h"

using brimlow::Wire::Bytes;
using brimlow::Wire::In;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cuts = data[0] % 16;
  if (size < 1 + cuts) return 0;
  std::span<const uint8_t> lengths(data + 1, cuts);
  std::span<const uint8_t> stream(data + 1 + cuts, size - 1 - cuts);

  std::vector<std::pair<In, Bytes>> expected;
  for (size_t offset = 0; auto frame = brimlow::WireIn::parseFrame(stream.subspan(offset));) {
    if (frame->consumed == 0 || frame->consumed > stream.size() - offset) std::abort();
    offset += frame->consumed;
    if (frame->command) expected.emplace_back(*frame->command, std::move(frame->payload));
  }
  expected.emplace_back(In::quit, Bytes{});

  // A packet socket keeps each piece a read of its own.
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET, 0, fds) != 0) std::abort();
  size_t sent = 0;
  for (uint8_t length : lengths) {
    size_t piece = std::min<size_t>(length + 1u, stream.size() - sent);
    if (piece == 0) break;
    if (write(fds[0], stream.data() + sent, piece) != ssize_t(piece)) std::abort();
    sent += piece;
  }
  if (sent < stream.size() &&
      write(fds[0], stream.data() + sent, stream.size() - sent) != ssize_t(stream.size() - sent)) {
    std::abort();
  }
  close(fds[0]);

  std::vector<std::pair<In, Bytes>> got;
  brimlow::WireIn::read(
      fds[1], [&](In command, Bytes payload) { got.emplace_back(command, std::move(payload)); });
  close(fds[1]);
  if (got != expected) std::abort();
  return 0;
}
