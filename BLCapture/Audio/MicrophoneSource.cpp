/*
 * Runs an input engine's recording and passes its audio through a resampler to a RecordingKeeper,
 * which delivers it to the consumer. start settles the device and format, wires the callbacks, and
 * only then starts the engine; stop takes this down with the keeper first. While recording, the
 * keeper calls reopen to restart the engine after a loss or a device change. The label in
 * recorded_ decides whether a reopen is reported as a move.
 */
#include "BLCapture/Audio/MicrophoneSource.h"

#include <charconv>

#include "BLCapture/Audio/DeviceChangeLines.h"
#include "BLCapture/Audio/Resampler.h"
#include "BLCapture/Core/CaptureError.h"

namespace brimlow {

LogHook MicrophoneSource::log;

namespace {

constexpr uint32_t kTapBufferFrames = 1024;

// Shortest round-trip form with at least one fractional digit: 48000 prints "48000.0".
std::string rateText(double rate) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, rate);
  std::string result(text, error == std::errc() ? end : text);
  // The letters catch exponents as well as inf and nan, which must not gain a ".0".
  if (result.find_first_of(".en") == std::string::npos) result += ".0";
  return result;
}

const char* sampleFormatName(SampleFormat format) {
  return format == SampleFormat::int16 ? "int16" : "float32";
}

}  // namespace

MicrophoneSource::MicrophoneSource(std::optional<uint32_t> deviceID,
                                   std::unique_ptr<InputEngine> engine,
                                   RecordingKeeper::Options keeping)
    : engine_(std::move(engine)), keeping_(std::move(keeping)), deviceID_(deviceID) {}

MicrophoneSource::~MicrophoneSource() {
  stop();
}

void MicrophoneSource::chooseDevice(uint32_t deviceID) {
  // Any status other than 0 is a failure.
  if (int32_t status = engine_->setCurrentDevice(deviceID)) {
    throw CaptureError::audio("That microphone could not be opened (" + std::to_string(status) +
                              ").");
  }
  // A device whose own rate differs from what the engine would hand on is asked for mono at
  // its own rate, so that the two agree.
  AudioFormat hardware = engine_->inputFormat();
  if (hardware.sampleRate > 0 && hardware.sampleRate != engine_->outputFormat().sampleRate) {
    AudioFormat client = AudioFormat::standard(hardware.sampleRate, 1);
    // A failure here is only logged; start compares the rates afterwards and throws if they still
    // differ.
    int32_t status = engine_->setClientFormat(client);
    if (log.isSet()) {
      log("mic hardware: " + rateText(hardware.sampleRate) + " Hz, " +
          std::to_string(hardware.channelCount) + " ch; client set to " +
          rateText(client.sampleRate) + " Hz mono (" + std::to_string(status) + ")");
    }
  }
}

void MicrophoneSource::start(OnSamples onSamples) {
  if (running_) return;
  if (deviceID_) chooseDevice(*deviceID_);

  // Read after chooseDevice, which may have changed the format; the resampler and the tap are both
  // built from this value.
  AudioFormat output = engine_->outputFormat();
  if (!(output.sampleRate > 0) || output.channelCount == 0) {
    throw CaptureError::audio("No microphone is available.");
  }
  double rate = engine_->inputFormat().sampleRate;
  // An input rate of 0 skips the comparison, so only a known mismatch is refused.
  if (rate != 0 && rate != output.sampleRate) {
    throw CaptureError::audio("That microphone runs at " + std::to_string(int64_t(rate)) +
                              " Hz and could not be opened. Choose another microphone.");
  }
  auto resampler = std::make_shared<Resampler>(output);
  log("mic format: " + rateText(output.sampleRate) + " Hz, " + std::to_string(output.channelCount) +
      " ch, " + sampleFormatName(output.sampleFormat) + ", interleaved " +
      (output.interleaved ? "true" : "false"));

  auto keeper = std::make_shared<RecordingKeeper>(
      "mic", std::move(onSamples), [](const std::string& line) { log(line); }, keeping_);
  // The keeper is captured as a raw pointer because a shared one, stored inside the keeper itself,
  // would keep it alive for ever.
  keeper->setReopen(
      [this, raw = keeper.get()](RecordingKeeper::Cause cause) { return reopen(cause, *raw); });
  keeper->setOnRestart(onRestart_);
  // The engine's callbacks hold the keeper weakly, so they do not prolong its life, and once it is
  // gone they do nothing.
  std::weak_ptr<RecordingKeeper> weakKeeper = keeper;
  engine_->watchDevices([weakKeeper] {
    if (auto keeper = weakKeeper.lock()) keeper->devicesChanged();
  });
  engine_->installTap(
      kTapBufferFrames, output,
      [resampler, weakKeeper](const PCMBuffer& buffer, const AudioTime& time) {
        std::vector<float> samples = resampler->convert(buffer);
        // Frames that convert to nothing are logged with the resampler's error, yet the empty
        // result is still delivered.
        if (log.isSet() && buffer.frameLength() != 0 && samples.empty()) {
          log("mic: " + std::to_string(buffer.frameLength()) + " frames in, 0 out (" +
              resampler->lastError().value_or("no error") + ")");
        }
        if (auto keeper = weakKeeper.lock()) {
          // A host time of 0 stands for a buffer whose time is not valid.
          keeper->deliver(samples, time.hostTimeValid ? time.hostTime : 0);
        }
      },
      [weakKeeper](const std::string& reason) {
        if (auto keeper = weakKeeper.lock()) keeper->lost(reason);
      });
  engine_->prepare();
  // On failure running_ and keeper_ are still unset, so stop would do nothing; the tap is
  // therefore removed here, and start can be called again.
  if (auto error = engine_->start()) {
    engine_->removeTap();
    throw CaptureError::audio("The microphone could not start: " + *error);
  }
  recorded_ = engine_->deviceLabel();
  keeper_ = std::move(keeper);
  running_ = true;
}

void MicrophoneSource::stop() {
  if (!running_) return;
  // First, so that no reopen races with the engine's stop.
  keeper_->stop();
  engine_->removeTap();
  engine_->stop();
  keeper_.reset();
  running_ = false;
}

// On the keeper's queue. The engine finds the chosen device again by its unique id, else takes
// the default input, never a monitor; the device it lands on is said once per change.
RecordingKeeper::Reopened MicrophoneSource::reopen(RecordingKeeper::Cause cause,
                                                   RecordingKeeper& keeper) {
  using Reopened = RecordingKeeper::Reopened;
  // When the engine would pick the same device, the recording continues without a restart. Other
  // causes always go on to the restart.
  if (cause == RecordingKeeper::Cause::devicesChanged && !engine_->wouldChooseAnother()) {
    return Reopened::kept;
  }
  const std::string before = recorded_;
  engine_->stop();
  // Called between stop and start, so the keeper knows of the restart before the engine runs
  // again.
  keeper.bridgeNext();
  if (engine_->start()) {
    // Without an answer from the server recorded_ keeps its label, so a later reopen still
    // compares with the old device. With no device it is cleared, which also keeps the next failed
    // attempt from logging the loss again.
    if (!engine_->serverAnswered()) return Reopened::noServer;
    if (!before.empty()) log(DeviceChangeLines::noneLeft("mic", before, "microphone"));
    recorded_.clear();
    return Reopened::noDevice;
  }
  recorded_ = engine_->deviceLabel();
  // Coming back on the same label is neither logged nor reported; a different one is passed on by
  // its unique id.
  if (recorded_ != before) {
    log(DeviceChangeLines::moved("mic", before, recorded_,
                                 cause == RecordingKeeper::Cause::deviceGone));
    if (onMoved_) onMoved_(engine_->deviceUID());
  }
  return Reopened::running;
}

}  // namespace brimlow
