// The "transcribe" command: runs a WAV file through one channel pipeline with the voice gate
// and an on-device transcriber, paced like a live call (or as fast as it goes), prints each
// finished line as JSON on standard output and ends with a summary of speed, word timing and
// line lag on standard error.
//
//   BrimlowHelper transcribe call.wav --speed 0 --start 30 --seconds 60
//   rt::Task<void> running = TranscribeCommand::run(arguments);
//   co_await running;   // throws CaptureError on a bad run
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "BLCapture/Core/TranscribedLine.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::TranscribeCommand {

struct Options {
  std::string path;
  double speed = 1.0;  // audio seconds per wall second; 0 or less: as fast as it goes
  double seconds = std::numeric_limits<double>::infinity();
  double start = 0;
};

// The arguments after "transcribe". Throws CaptureError with the usage form or
// "Unknown flag …".
Options parseArguments(const std::vector<std::string>& arguments);

rt::Task<void> run(std::vector<std::string> arguments);

// The value at min(n - 1, ⌊p × n⌋) of ascending values; 0 for none.
int64_t percentile(const std::vector<int64_t>& sorted, double p);

// "transcribed A s of audio in W s at Sx: …" with its line break.
std::string summary(double fedSeconds, double wallSeconds, double speed,
                    const std::vector<TranscribedLine>& lines);

}  // namespace brimlow::TranscribeCommand
