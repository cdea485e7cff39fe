// The capture command's own options: where the audio comes from and, for a run at once, its
// frame length, mode, microphone and length.
//
//   auto options = CaptureCommand::parseOptions({"--source", "file:a.wav", "--frame-ms", "60"});
//   if (options.frameMs) { /* one run at once */ }
//
// Bad options throw CaptureError::audio with the sentence the shell is shown.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BrimlowHelper/CaptureMode.h"

namespace brimlow::CaptureCommand {

struct Source {
  enum class Kind { files, devices, synthetic };

  Kind kind = Kind::synthetic;
  std::vector<std::filesystem::path> files;  // one or two absolute paths, for files

  bool operator==(const Source&) const = default;
};

struct Options {
  Source source;
  Mode mode = Mode::audio;
  std::optional<int64_t> frameMs;  // present: the one-shot form
  std::optional<std::string> mic;
  double seconds = 0;  // the one-shot form stops after this when above 0

  bool operator==(const Options&) const = default;
};

// "devices", "synthetic" or "file:" with one or two comma-separated paths.
Source parseSource(std::string_view text);

// The arguments after the command word. "--seconds" that is not finite, or too long to be
// counted in nanoseconds, means no timed stop.
Options parseOptions(std::span<const std::string> arguments);

}  // namespace brimlow::CaptureCommand
