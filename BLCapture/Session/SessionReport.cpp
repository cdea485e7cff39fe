#include "BLCapture/Session/SessionReport.h"

#include <cinttypes>
#include <cstdio>

namespace brimlow::SessionReport {
namespace {

template <typename... Args>
std::string format(const char* pattern, Args... args) {
  char text[256];
  const int length = std::snprintf(text, sizeof text, pattern, args...);
  if (length < 0) return {};
  if (static_cast<size_t>(length) < sizeof text) return std::string(text, length);
  std::string longer(static_cast<size_t>(length), '\0');
  std::snprintf(longer.data(), longer.size() + 1, pattern, args...);
  return longer;
}

}  // namespace

std::string channelSummary(std::string_view role, const ChannelTally& tally,
                           std::optional<float> gainDB) {
  std::string text(role);
  text +=
      format(": %" PRId64 " chunks / %" PRId64 " samples in, %" PRId64 " frames sent, peak %.2f",
             tally.chunks, tally.samples, tally.frames, static_cast<double>(tally.peak));
  if (gainDB) text += format(", gain %+.0f dB", static_cast<double>(*gainDB));
  return text;
}

std::string echoPart(const EchoCanceller::Report& report) {
  std::string text =
      format("; echo: %.1f dB out over %" PRId64 " frames", report.reductionDB, report.frames);
  text += ", AEC3's ERLE ";
  text += report.erleDB ? format("%.1f dB", *report.erleDB) : "none yet";
  text += ", delay ";
  text += report.delayMs ? format("%" PRId64 " ms", *report.delayMs) : "none yet";
  text += format(", %" PRId64 " without their reference, reference ahead by ", report.unreferenced);
  text += report.aheadMs ? format("%.0f ms", *report.aheadMs) : "none";
  text += format(", %" PRId64 " chunks with no time", report.untimed);
  return text;
}

}  // namespace brimlow::SessionReport
