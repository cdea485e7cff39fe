// Writes a buffer to a descriptor completely, however the kernel splits it: a full pipe, a
// non-blocking descriptor or a signal only delay the rest. False once the descriptor fails for
// good (EPIPE when the reader has gone; SIGPIPE is ignored by the process).
//
//   writeWhole(STDOUT_FILENO, line + "\n");
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace brimlow {

bool writeWhole(int fd, std::span<const uint8_t> bytes);
bool writeWhole(int fd, std::string_view text);

}  // namespace brimlow
