/*
 * Turns the capture command's arguments into Options. parseOptions walks them as pairs of flag and
 * value and hands the values to parseSource, parseMode and the number parsers; a flag given twice
 * keeps its last value. An unknown flag, source or mode throws, while an unusable number falls
 * back to a default.
 */
#include "BrimlowHelper/CaptureOptions.h"

#include <cmath>

#include "BLCapture/Core/CaptureError.h"
#include "BrimlowHelper/NumberText.h"

namespace brimlow::CaptureCommand {
namespace {

constexpr int64_t kDefaultFrameMs = 60;
// The longest stop timer that int64 nanoseconds can count (about 292 years).
constexpr double kLongestSeconds = 9.2e9;

std::vector<std::filesystem::path> filePaths(std::string_view list) {
  std::vector<std::filesystem::path> paths;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view piece = list.substr(0, comma);
    // Empty pieces are skipped, so "a.wav,,b.wav" gives two paths.
    if (!piece.empty()) paths.push_back(std::filesystem::absolute(std::string(piece)));
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return paths;
}

double stopSeconds(std::string_view text) {
  double seconds = parseDouble(text).value_or(0);
  // NaN, infinite and overlong values become 0, which means no timed stop; a negative one passes
  // through and fails the run's own above-zero test.
  return std::isfinite(seconds) && seconds < kLongestSeconds ? seconds : 0;
}

}  // namespace

Source parseSource(std::string_view text) {
  if (text == "devices") return {Source::Kind::devices, {}};
  if (text == "synthetic") return {Source::Kind::synthetic, {}};
  if (text.starts_with("file:")) {
    auto paths = filePaths(text.substr(5));
    if (paths.empty() || paths.size() > 2) {
      throw CaptureError::audio("--source file: takes one or two files");
    }
    return {Source::Kind::files, std::move(paths)};
  }
  throw CaptureError::audio("--source takes devices, file:<wav>[,<wav>], or synthetic");
}

Options parseOptions(std::span<const std::string> arguments) {
  Options options;
  for (size_t i = 0; i < arguments.size(); ++i) {
    const std::string& option = arguments[i];
    bool hasValue = i + 1 < arguments.size();
    std::string value = hasValue ? arguments[i + 1] : std::string();
    // A final --mic with no value clears the microphone, even one named earlier.
    if (option == "--mic" && !hasValue) {
      options.mic.reset();
      break;
    }
    if (option == "--source") {
      options.source = parseSource(value);
    } else if (option == "--mode") {
      auto mode = parseMode(value);
      if (!mode) throw CaptureError::audio("--mode takes audio, text, or text-keep");
      options.mode = *mode;
    } else if (option == "--frame-ms") {
      // Text that is no integer still sets a value, 60, and so still picks the one-shot form.
      options.frameMs = parseInteger(value).value_or(kDefaultFrameMs);
    } else if (option == "--mic") {
      options.mic = value;
    } else if (option == "--seconds") {
      options.seconds = stopSeconds(value);
    } else {
      throw CaptureError::audio("Unknown flag " + option);
    }
    ++i;
  }
  return options;
}

}  // namespace brimlow::CaptureCommand
