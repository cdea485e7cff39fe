#include "Platform/Devices/PulseInputEngine.h"

#include <algorithm>

namespace brimlow {

namespace {

const AudioFormat kNoDevice{0, 0, SampleFormat::float32, true};
constexpr uint32_t kFragmentsPerSecond = 100;

void deliver(const AudioFormat& format, const InputEngine::OnBuffer& onBuffer,
             std::span<const float> interleaved, uint64_t hostTime) {
  uint32_t frames = uint32_t(interleaved.size() / std::max<uint32_t>(format.channelCount, 1));
  PCMBuffer buffer(format, frames);
  std::copy_n(interleaved.begin(), size_t(frames) * format.channelCount,
              buffer.floatSamples().begin());
  buffer.setFrameLength(frames);
  onBuffer(buffer, AudioTime::at(hostTime));
}

}  // namespace

std::unique_ptr<InputEngine> InputEngine::system() {
  return std::make_unique<PulseInputEngine>();
}

PulseInputEngine::~PulseInputEngine() {
  stop();
}

int32_t PulseInputEngine::connect() {
  int32_t status = 0;
  if (!connection_ || !connection_->isAlive()) {
    connection_ = PulseConnection::open("BrimlowHelper microphone", &status);
  }
  answered_ = status == 0;
  return status;
}

int32_t PulseInputEngine::setCurrentDevice(uint32_t device) {
  if (int32_t status = connect()) return status;
  auto source = connection_->source(device);
  if (!source) return connection_->lastError();
  deviceName_ = source->name;
  return 0;
}

// The chosen microphone when it is there; else the default input, as an open that does not
// find its microphone takes it. An output's monitor never stands in: when the last microphone
// goes the server makes a monitor the default source.
std::optional<PulseSourceInfo> PulseInputEngine::currentSource() {
  if (connect() != 0) return std::nullopt;
  if (deviceName_) {
    if (auto source = connection_->source(*deviceName_)) return source;
  }
  auto server = connection_->serverInfo();
  if (!server) return std::nullopt;
  auto fallback = connection_->source(server->defaultSourceName);
  if (fallback && !fallback->isMonitor) return fallback;
  return firstInput();
}

std::optional<PulseSourceInfo> PulseInputEngine::firstInput() {
  auto sources = connection_->sources();
  if (!sources) return std::nullopt;
  for (const PulseSourceInfo& source : *sources) {
    if (!source.isMonitor) return source;
  }
  return std::nullopt;
}

AudioFormat PulseInputEngine::inputFormat() {
  auto source = currentSource();
  if (!source) return kNoDevice;
  return AudioFormat{source->sampleRate, source->channelCount, SampleFormat::float32, true};
}

AudioFormat PulseInputEngine::outputFormat() {
  if (clientFormat_) return *clientFormat_;
  return inputFormat();
}

int32_t PulseInputEngine::setClientFormat(const AudioFormat& format) {
  clientFormat_ = AudioFormat{format.sampleRate, format.channelCount, SampleFormat::float32, true};
  return 0;
}

void PulseInputEngine::installTap(uint32_t bufferFrames, const AudioFormat& format,
                                  OnBuffer onBuffer, OnFailure onFailure) {
  tap_ = Tap{bufferFrames, format, std::move(onBuffer), std::move(onFailure)};
}

void PulseInputEngine::removeTap() {
  tap_.reset();
}

std::optional<std::string> PulseInputEngine::start() {
  if (!tap_) return "no tap is installed";
  if (stream_) return std::nullopt;
  if (int32_t status = connect()) return pa_strerror(-status);
  auto source = currentSource();
  if (!source) return pa_strerror(-connection_->lastError());
  // The server hands float32 interleaved at the tap's rate and channel count.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(tap_->format.sampleRate),
                      uint8_t(tap_->format.channelCount)};
  if (!pa_sample_spec_valid(&spec)) return pa_strerror(PA_ERR_INVALID);
  // The tap's buffer size is a most: the server hands 10 ms fragments, as the computer's sound
  // gets them, so a microphone frame never waits long for its last samples.
  const uint32_t fragmentFrames = std::min(tap_->bufferFrames, spec.rate / kFragmentsPerSecond);
  auto stream = std::make_unique<PulseRecordStream>(connection_, source->name, spec, fragmentFrames,
                                                    "mic capture");
  if (int32_t status = stream->connect(/*corked=*/false)) return pa_strerror(-status);
  // The reading thread keeps its own copy: removing the tap must not race with it.
  int32_t status = stream->start(
      [format = AudioFormat{spec.rate * 1.0, spec.channels, SampleFormat::float32, true},
       onBuffer = tap_->onBuffer](std::span<const float> interleaved, uint64_t hostTime) {
        deliver(format, onBuffer, interleaved, hostTime);
      },
      [onFailure = tap_->onFailure](const std::string& reason) {
        if (onFailure) onFailure(reason);
      });
  if (status) return pa_strerror(-status);
  stream_ = std::move(stream);
  recordedName_ = source->name;
  recordedLabel_ = (source->description.empty() ? source->name : source->description) + " (" +
                   source->name + ")";
  if (onDevicesChanged_) events_ = PulseDeviceEvents::watch(onDevicesChanged_);
  return std::nullopt;
}

void PulseInputEngine::stop() {
  events_.reset();
  if (!stream_) return;
  stream_->stop();
  stream_.reset();
  recordedName_.clear();
  recordedLabel_.clear();
  // A stopped microphone holds nothing on the server; the next use connects anew.
  connection_.reset();
}

void PulseInputEngine::watchDevices(OnDevicesChanged onChange) {
  onDevicesChanged_ = std::move(onChange);
}

bool PulseInputEngine::wouldChooseAnother() {
  if (!stream_ || !deviceName_ || recordedName_ == *deviceName_) return false;
  return connect() == 0 && connection_->source(*deviceName_).has_value();
}

bool PulseInputEngine::serverAnswered() {
  return answered_;
}

}  // namespace brimlow
