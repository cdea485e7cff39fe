// Ends the process at once, whatever other threads are doing. Destructors of statics would
// race threads that still run (sources, the reader, the pool), so they are skipped.
//
//   exitProcess(0);
#pragma once

namespace brimlow {

[[noreturn]] void exitProcess(int code);

}  // namespace brimlow
