#include "BrimlowHelper/ProcessExit.h"

#include <unistd.h>

#include <cstdio>

namespace brimlow {

void exitProcess(int code) {
  // Packets and printed lines go out with write(2); only stray stdio output is buffered.
  std::fflush(nullptr);
  _exit(code);
}

}  // namespace brimlow
