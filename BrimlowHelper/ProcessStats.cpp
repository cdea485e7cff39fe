/*
 * Measures the process's memory from the text of /proc/self/status and its CPU time from
 * getrusage, independently, so one failing leaves the other's figures intact.
 */
#include "BrimlowHelper/ProcessStats.h"

#include <sys/resource.h>

#include <charconv>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

namespace brimlow {
namespace {

// "Name:    1234 kB" → 1234 × 1024 bytes.
std::optional<uint64_t> fieldBytes(std::string_view status, std::string_view name) {
  size_t at = 0;
  while (at < status.size()) {
    size_t end = status.find('\n', at);
    if (end == std::string_view::npos) end = status.size();
    std::string_view line = status.substr(at, end - at);
    at = end + 1;
    // Requiring the colon right after the name keeps a longer field with the same beginning from
    // matching; the length test keeps that index in range.
    if (line.size() <= name.size() || line.substr(0, name.size()) != name ||
        line[name.size()] != ':') {
      continue;
    }
    std::string_view value = line.substr(name.size() + 1);
    // A blank value gives npos, capped here to the size; from_chars then fails on the empty text.
    value.remove_prefix(std::min(value.find_first_not_of(" \t"), value.size()));
    uint64_t kilobytes = 0;
    // Parsing stops at the first non-digit, so the trailing " kB" needs no handling.
    auto [rest, error] = std::from_chars(value.data(), value.data() + value.size(), kilobytes);
    if (error != std::errc()) return std::nullopt;
    return kilobytes * 1024;
  }
  return std::nullopt;
}

double seconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) + static_cast<double>(time.tv_usec) / 1e6;
}

}  // namespace

ProcessStats ProcessStats::fromStatusText(std::string_view status) {
  ProcessStats stats;
  stats.residentBytes = fieldBytes(status, "VmRSS").value_or(0);
  // RssAnon 1000 kB and VmSwap 24 kB give 1048576 bytes; a missing field counts as 0.
  stats.footprintBytes =
      fieldBytes(status, "RssAnon").value_or(0) + fieldBytes(status, "VmSwap").value_or(0);
  return stats;
}

ProcessStats ProcessStats::measure() {
  std::ifstream file("/proc/self/status");
  std::ostringstream text;
  text << file.rdbuf();
  ProcessStats stats = fromStatusText(text.str());
  rusage usage{};
  if (getrusage(RUSAGE_SELF, &usage) == 0) {
    stats.cpuSeconds = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  return stats;
}

}  // namespace brimlow
