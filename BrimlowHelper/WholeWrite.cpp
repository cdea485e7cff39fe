/*
 * Both overloads end in one loop that shrinks the span by what each write took, so a short write
 * resumes at the first unsent byte.
 */
#include "BrimlowHelper/WholeWrite.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace brimlow {

bool writeWhole(int fd, std::span<const uint8_t> bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n > 0) {
      bytes = bytes.subspan(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // Sleeps until the descriptor has room, where retrying at once would spin.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd wait{fd, POLLOUT, 0};
      ::poll(&wait, 1, -1);
      continue;
    }
    return false;
  }
  return true;
}

bool writeWhole(int fd, std::string_view text) {
  return writeWhole(fd, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

}  // namespace brimlow
