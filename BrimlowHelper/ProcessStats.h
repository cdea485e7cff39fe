// What the status packet says about the process: resident memory, footprint (anonymous
// resident memory plus what of it was swapped out) and CPU time used so far.
//
//   ProcessStats now = ProcessStats::measure();
//   out.sendStatus(now.residentBytes, now.footprintBytes, now.cpuSeconds);
#pragma once

#include <cstdint>
#include <string_view>

namespace brimlow {

struct ProcessStats {
  uint64_t residentBytes = 0;   // VmRSS
  uint64_t footprintBytes = 0;  // RssAnon + VmSwap
  double cpuSeconds = 0;        // user + system

  // Memory is 0 when /proc/self/status cannot be read.
  static ProcessStats measure();
  // The memory fields of a /proc/<pid>/status text; values there are in kB.
  static ProcessStats fromStatusText(std::string_view status);
};

}  // namespace brimlow
