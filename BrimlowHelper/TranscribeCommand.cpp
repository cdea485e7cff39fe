/*
 * Plays a WAV file through resampler, channel pipeline and on-device transcriber, then reports how
 * it went. The run checks the model before it opens the file, feeds buffers at the chosen speed,
 * and flushes the chain in order: resampler, pipeline, transcriber. Finished lines arrive through
 * a callback that stores and prints them; the stored list, shared under a lock, feeds the summary.
 * Lines go to standard output and everything else to standard error, so the output stays pure JSON
 * lines.
 */
#include "BrimlowHelper/TranscribeCommand.h"

#include "BLCapture/Transcription/SpeechText.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "BLCapture/Audio/Resampler.h"
#include "BLCapture/Audio/SpeechDetector.h"
#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Session/ChannelPipeline.h"
#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BrimlowHelper/LineJSON.h"
#include "BrimlowHelper/NumberText.h"
#include "BrimlowHelper/TranscriberChoice.h"
#include "BrimlowHelper/WholeWrite.h"
#include "Platform/Audio/AudioFile.h"
#include "Platform/Runtime/Sleep.h"

namespace brimlow::TranscribeCommand {
namespace {

using Clock = std::chrono::steady_clock;  // monotonic: pacing never jumps with the wall clock

constexpr const char* kUsage = "transcribe <wav> [--speed n] [--seconds n] [--start s]";
// Frames read per step, in the file's own rate: 0.1 s at 48 kHz. The pacing waits at most once per
// step.
constexpr uint32_t kBufferFrames = 4800;
// Converted samples are counted at this rate, whatever rate the file has.
constexpr double kCaptureRate = 48000;

// The lines printed so far, for the summary.
struct Lines {
  // Guards the list: the transcriber's callback appends to it while the run may be copying it.
  std::mutex lock;
  std::vector<TranscribedLine> all;
};

void writeError(const std::string& text) {
  writeWhole(STDERR_FILENO, text + "\n");
}

// Takes the list by shared pointer, so a callback that is still running keeps it alive. The line
// is stored before it is printed, and the lock is released before the write, so a slow reader of
// standard output holds up nobody waiting for the list.
rt::Task<void> printLine(std::shared_ptr<Lines> lines, TranscribedLine line) {
  {
    std::lock_guard lock(lines->lock);
    lines->all.push_back(line);
  }
  // A line that cannot be printed still counts in the summary, and the failure does not reach the
  // transcriber.
  try {
    writeWhole(
        STDOUT_FILENO,
        lineJSON(line).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
  } catch (...) {
  }
  co_return;
}

// Whole seconds, in fixed notation however large ("100000.0", never "1e+05").
std::string wholeSeconds(double seconds) {
  // Room for the largest double, which has 309 digits before the point.
  char text[400];
  // Truncated, not rounded: 59.97 prints as "59.0".
  std::snprintf(text, sizeof text, "%.1f", std::trunc(seconds));
  return text;
}

// Names the file in the failure: a bare "No such file or directory" leaves the user guessing.
AudioFile openInput(const std::string& path) {
  struct stat info {};
  // Asked first because errno gives the system's own reason; it is read at once, before another
  // call can change it.
  if (::stat(path.c_str(), &info) != 0)
    throw CaptureError::audio(path + ": " + std::strerror(errno));
  try {
    return AudioFile(path);
  } catch (const AudioFileError& error) {
    throw CaptureError::audio(path + ": " + error.what());
  }
}

}  // namespace

Options parseArguments(const std::vector<std::string>& arguments) {
  if (arguments.empty()) throw CaptureError::audio(kUsage);
  Options options;
  options.path = arguments[0];
  // Flags and values come in pairs after the path. A last flag without a value gets an empty one.
  for (size_t i = 1; i < arguments.size(); i += 2) {
    const std::string& flag = arguments[i];
    const std::string value = i + 1 < arguments.size() ? arguments[i + 1] : "";
    double* target = flag == "--speed"     ? &options.speed
                     : flag == "--seconds" ? &options.seconds
                     : flag == "--start"   ? &options.start
                                           : nullptr;
    if (target == nullptr) throw CaptureError::audio("Unknown flag " + flag);
    // A value that does not parse leaves the option as it was, and a repeated flag overrides the
    // earlier one.
    if (std::optional<double> number = parseDouble(value)) *target = *number;
  }
  // A start is a place in the file: before it, or nowhere at all, is a mistake of the caller.
  if (!std::isfinite(options.start) || options.start < 0) throw CaptureError::audio(kUsage);
  return options;
}

int64_t percentile(const std::vector<int64_t>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto n = static_cast<int64_t>(sorted.size());
  // With ten values, p = 0.5 gives index 5, the sixth value, and p = 0.9 gives index 9, the last.
  // The cap matters for p = 1, which would land one past the end.
  const auto index = std::min<int64_t>(n - 1, static_cast<int64_t>(std::floor(p * double(n))));
  return sorted[static_cast<size_t>(index)];
}

std::string summary(double fedSeconds, double wallSeconds, double speed,
                    const std::vector<TranscribedLine>& lines) {
  int64_t words = 0;
  int64_t timed = 0;
  std::vector<int64_t> lags;
  for (const TranscribedLine& line : lines) {
    words += static_cast<int64_t>(line.words.size());
    for (const TranscribedLine::Word& word : line.words) {
      // A word counts as timed only when its span has a length; equal start and end do not count.
      if (word.tStart < word.tEnd) ++timed;
    }
    lags.push_back(line.lagMs);
  }
  // percentile and the maximum below both rely on ascending order.
  std::sort(lags.begin(), lags.end());
  const int64_t maxLag = lags.empty() ? 0 : lags.back();
  char counts[256];
  std::snprintf(counts, sizeof counts,
                "%zu lines, %" PRId64 " words (%" PRId64
                " with their own times), lag ms median %" PRId64 " p90 %" PRId64 " max %" PRId64
                "\n",
                lines.size(), words, timed, percentile(lags, 0.5), percentile(lags, 0.9), maxLag);
  return "transcribed " + wholeSeconds(fedSeconds) + " s of audio in " + wholeSeconds(wallSeconds) +
         " s at " + SpeechText::shortestDecimal(speed) + "x: " + counts;
}

rt::Task<void> run(std::vector<std::string> arguments) {
  const Options options = parseArguments(arguments);

  // A missing detector is only reported; the run goes on and the pipeline is built without one.
  const bool detectorLoaded = SpeechDetector::shared() != nullptr;
  // A process on Linux has no bundle identifier.
  writeError(std::string("bundle id: none; speech model (Silero): ") +
             (detectorLoaded ? "loaded" : "not found"));
  rt::Task<DeviceTranscriber::Readiness> preparing = DeviceTranscriber::prepare("en-US");
  const DeviceTranscriber::Readiness readiness = co_await preparing;
  const std::string readinessName(DeviceTranscriber::name(readiness));
  writeError("transcriber readiness: " + readinessName);
  if (readiness != DeviceTranscriber::Readiness::ready) {
    throw CaptureError::audio("pocketsphinx is not ready: " +
                              TranscriberChoice::modelNotReady(readiness));
  }
  DeviceTranscriber::log.set([](const std::string& line) { writeError("transcriber: " + line); });

  AudioFile file = openInput(options.path);
  const AudioFormat format = file.processingFormat();
  const double fileSeconds = double(file.frameCount()) / format.sampleRate;
  // A start at or past the end is no error: nothing is read, and the run still finishes with its
  // summary.
  const bool pastTheEnd = options.start >= fileSeconds;
  // The position is in the file's own frames: 30 s into a 44.1 kHz file is frame 1323000.
  if (!pastTheEnd) file.seek(static_cast<int64_t>(options.start * format.sampleRate));
  Resampler resampler(format);
  auto lines = std::make_shared<Lines>();

  rt::Task<std::shared_ptr<DeviceTranscriber>> making =
      DeviceTranscriber::make("en-US", {}, false, false, true, nullptr);
  std::shared_ptr<DeviceTranscriber> transcriber = co_await making;
  transcriber->start(0,
                     [lines](TranscribedLine line) { return printLine(lines, std::move(line)); });

  ChannelPipeline::Settings settings;
  settings.channel = 0;
  settings.startSeq = 0;
  // Line times thus count from the start of the file: --start 30 gives 30000. The cap at the
  // file's length also keeps the conversion in range, since the start may be any finite number.
  settings.startMs = static_cast<int64_t>(std::min(options.start, fileSeconds) * 1000);
  settings.frameMs = 60;
  if (SpeechDetector* detector = SpeechDetector::shared()) {
    settings.detector = std::make_unique<SpeechDetector::Stream>(*detector);
  }
  settings.transcriber = transcriber;
  settings.startGainDB = 20;
  settings.keepsAudio = false;
  settings.normalizeLevel = false;
  // The pipeline's events are dropped; the lines come from the transcriber's own callback.
  ChannelPipeline pipeline(std::move(settings), [](const ChannelEvent&) {});

  const Clock::time_point t0 = Clock::now();
  // Counted in samples: a sum of buffer lengths in seconds (0.1 s each) falls short of a whole
  // file's length, and the summary truncates.
  int64_t fedSamples = 0;
  const auto fed = [&fedSamples] { return double(fedSamples) / kCaptureRate; };
  // The limit is checked before each buffer, so the audio fed can pass it by up to one buffer. The
  // default limit is infinite and leaves the end of the file to stop the loop.
  while (!pastTheEnd && fed() < options.seconds) {
    PCMBuffer buffer(format, kBufferFrames);
    if (file.read(buffer) == 0) break;
    std::vector<float> samples = resampler.convert(buffer);
    fedSamples += int64_t(samples.size());
    pipeline.accept(std::move(samples));
    if (options.speed > 0) {
      // Each due time is reckoned from t0 and not from the last wait, so small delays do not add
      // up. At speed 2, ten seconds of audio are due five seconds after t0; a run that is behind
      // skips the wait until it has caught up.
      const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                std::chrono::duration<double>(fed() / options.speed));
      const auto wait = due - Clock::now();
      if (wait > Clock::duration::zero()) {
        rt::Task<bool> pause = rt::sleepFor(wait);
        co_await pause;
      }
    }
  }

  // The converter's last milliseconds are part of the file, and are counted as such.
  if (std::vector<float> tail = resampler.drain(); !tail.empty()) {
    fedSamples += int64_t(tail.size());
    pipeline.accept(std::move(tail));
  }

  // A second of silence gives the last utterance a pause to end on. It is left out of fedSamples,
  // so the summary counts the file's audio alone.
  pipeline.accept(std::vector<float>(48000, 0.0f));
  (void)pipeline.lastSeq();  // the queue has worked off everything pushed
  rt::Task<bool> settling = rt::sleepFor(std::chrono::seconds(2));
  co_await settling;
  // Finishing comes before the copy below, so that lines completed by it are in the summary.
  rt::Task<void> finishing = transcriber->finish();
  co_await finishing;

  std::vector<TranscribedLine> all;
  {
    std::lock_guard lock(lines->lock);
    all = lines->all;
  }
  // The wall time includes the two-second wait and the finishing, which weighs on short files run
  // at speed 0.
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  writeWhole(STDERR_FILENO, summary(fed(), wall, options.speed, all));
}

}  // namespace brimlow::TranscribeCommand
