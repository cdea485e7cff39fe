/*
 * Records what the default output plays by reading its monitor source. The calls build on one
 * another: createProcessTap() picks the monitor, createAggregateDevice() opens a stream on it,
 * createIOProc() stores the callbacks and startDevice() hands them to the stream. A status call
 * with a wrong handle or out of turn gets -PA_ERR_NOENTITY. Calls that need the server go through
 * connect(), which replaces a dead connection.
 */
#include "Platform/Devices/PulseSystemAudio.h"

namespace brimlow {

namespace {

// Handles of the one tap, capture device, stream and IO proc; 0 means none.
constexpr uint32_t kTap = 1;
// Shares the device number space with the sink ids from defaultOutputDevice(), so it must stay
// clear of them.
constexpr uint32_t kCaptureDevice = 0x7fff0001;
constexpr uint32_t kStream = 1;
constexpr uint32_t kProc = 1;
constexpr uint32_t kBuffersPerSecond = 100;  // 10 ms buffers

}  // namespace

std::unique_ptr<SystemAudioBackend> SystemAudioBackend::system() {
  return std::make_unique<PulseSystemAudio>();
}

PulseSystemAudio::~PulseSystemAudio() {
  events_.reset();
  // The stream was built on connection_, so it goes first.
  stream_.reset();
  connection_.reset();
}

int32_t PulseSystemAudio::connect() {
  int32_t status = 0;
  // A live connection is reused with status still 0. Callers may touch connection_ only after a 0
  // from here.
  if (!connection_ || !connection_->isAlive()) {
    connection_ = PulseConnection::open("BrimlowHelper system audio", &status);
  }
  answered_ = status == 0;
  return status;
}

// Writes *sink only on success.
int32_t PulseSystemAudio::defaultSink(PulseSinkInfo* sink) {
  if (int32_t status = connect()) return status;
  auto server = connection_->serverInfo();
  if (!server) return connection_->lastError();
  if (server->defaultSinkName.empty()) return -PA_ERR_NOENTITY;
  auto info = connection_->sink(server->defaultSinkName);
  if (!info) return connection_->lastError();
  *sink = *info;
  return 0;
}

int32_t PulseSystemAudio::ownProcessObject(uint32_t* object) {
  if (int32_t status = connect()) return status;
  // Client indexes start at 0, which callers read as no object, so client 0 becomes object 1.
  auto index = connection_->clientIndex();
  if (!index) return -PA_ERR_NOENTITY;
  *object = *index + 1;
  return 0;
}

int32_t PulseSystemAudio::createProcessTap(const TapDescription& description, uint32_t* tap) {
  PulseSinkInfo sink;
  if (int32_t status = defaultSink(&sink)) return status;
  auto monitor = connection_->source(sink.monitorSourceName);
  if (!monitor) return connection_->lastError();
  // The monitor is kept by name for the stream to open later. With mono set, the stream asks for
  // one channel and the server mixes a stereo monitor down to it.
  tap_ = Tap{monitor->name, monitor->sampleRate, description.mono ? 1 : monitor->channelCount};
  *tap = kTap;
  return 0;
}

// Destroy the capture device first: while stream_ exists the connection is kept.
void PulseSystemAudio::destroyProcessTap(uint32_t tap) {
  if (tap != kTap) return;
  tap_.reset();
  // Without a tap nothing is held on the server; the next start connects anew.
  if (!stream_) connection_.reset();
}

int32_t PulseSystemAudio::tapFormat(uint32_t tap, StreamDescription* format) {
  if (tap != kTap || !tap_) return -PA_ERR_NOENTITY;
  *format = StreamDescription::linearFloat(tap_->sampleRate, tap_->channelCount, true);
  return 0;
}

// Sink index plus one, so that sink 0 becomes device 1 and 0 can mean none; deviceUID() subtracts
// it again.
int32_t PulseSystemAudio::defaultOutputDevice(uint32_t* device) {
  PulseSinkInfo sink;
  if (int32_t status = defaultSink(&sink)) return status;
  *device = sink.index + 1;
  return 0;
}

int32_t PulseSystemAudio::deviceUID(uint32_t device, std::string* uid) {
  if (int32_t status = connect()) return status;
  // Without this check, device - 1 would wrap round to the largest uint32_t.
  if (device == 0) return -PA_ERR_NOENTITY;
  auto sink = connection_->sink(device - 1);
  if (!sink) return connection_->lastError();
  *uid = sink->name;
  return 0;
}

int32_t PulseSystemAudio::createAggregateDevice(const AggregateDescription&, uint32_t* device) {
  if (!tap_) return -PA_ERR_NOENTITY;
  if (int32_t status = connect()) return status;
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, uint32_t(tap_->sampleRate), uint8_t(tap_->channelCount)};
  // At 48000 Hz a fragment is 48000 / 100 = 480 frames.
  auto stream = std::make_unique<PulseRecordStream>(connection_, tap_->monitorSource, spec,
                                                    spec.rate / kBuffersPerSecond, "tap capture");
  // Corked, the stream has a format to report but sends no samples before startDevice(). A failure
  // here leaves stream_ as it was.
  if (int32_t status = stream->connect(/*corked=*/true)) return status;
  stream_ = std::move(stream);
  *device = kCaptureDevice;
  return 0;
}

void PulseSystemAudio::destroyAggregateDevice(uint32_t device) {
  if (device == kCaptureDevice) stream_.reset();
}

int32_t PulseSystemAudio::inputStreamCount(uint32_t device, uint32_t* count) {
  if (device != kCaptureDevice || !stream_) return -PA_ERR_NOENTITY;
  *count = 1;
  return 0;
}

int32_t PulseSystemAudio::inputStreams(uint32_t device, std::vector<uint32_t>* streams) {
  if (device != kCaptureDevice || !stream_) return -PA_ERR_NOENTITY;
  *streams = {kStream};
  return 0;
}

int32_t PulseSystemAudio::streamVirtualFormat(uint32_t stream, StreamDescription* format) {
  if (stream != kStream || !stream_) return -PA_ERR_NOENTITY;
  // Read from the stream, not from tap_, so it still answers after the tap is destroyed.
  const pa_sample_spec& spec = stream_->spec();
  *format = StreamDescription::linearFloat(spec.rate, spec.channels, true);
  return 0;
}

int32_t PulseSystemAudio::createIOProc(uint32_t device, IOBlock block, OnFailure onFailure,
                                       uint32_t* proc) {
  if (device != kCaptureDevice || !stream_) return -PA_ERR_NOENTITY;
  // Nothing runs yet. There is one proc, so a second call replaces the callbacks of the first.
  block_ = std::move(block);
  onFailure_ = std::move(onFailure);
  *proc = kProc;
  return 0;
}

int32_t PulseSystemAudio::startDevice(uint32_t device, uint32_t proc) {
  if (device != kCaptureDevice || proc != kProc || !stream_ || !block_) return -PA_ERR_NOENTITY;
  uint32_t channels = stream_->spec().channels;
  // The lambdas own copies of the callbacks, so destroyIOProc() can clear the members without
  // racing the reading thread.
  const int32_t status = stream_->start(
      [block = block_, channels](std::span<const float> interleaved, uint64_t hostTime) {
        // A view of the samples, not a copy: 480 stereo frames are 480 × 2 × 4 = 3840 bytes.
        DeviceBuffer buffer{channels, uint32_t(interleaved.size_bytes()), interleaved.data()};
        block(std::span<const DeviceBuffer>(&buffer, 1), AudioTime::at(hostTime));
      },
      [onFailure = onFailure_](const std::string& reason) {
        if (onFailure) onFailure(reason);
      });
  // A callback given to watchDevices() after this point takes effect at the next start.
  if (status == 0 && onDevicesChanged_) events_ = PulseDeviceEvents::watch(onDevicesChanged_);
  return status;
}

void PulseSystemAudio::stopDevice(uint32_t device, uint32_t) {
  if (device != kCaptureDevice) return;
  events_.reset();
  // The stream object stays until destroyAggregateDevice(), so its format can still be asked for.
  if (stream_) stream_->stop();
}

void PulseSystemAudio::destroyIOProc(uint32_t device, uint32_t proc) {
  if (device != kCaptureDevice || proc != kProc) return;
  // An empty block_ makes startDevice() refuse until createIOProc() is called again.
  block_ = nullptr;
  onFailure_ = nullptr;
}

void PulseSystemAudio::watchDevices(OnDevicesChanged onChange) {
  onDevicesChanged_ = std::move(onChange);
}

bool PulseSystemAudio::outputExists(const std::string& uid) {
  // Also false when the server cannot be reached; serverAnswered() tells the two cases apart.
  return connect() == 0 && connection_->sink(uid).has_value();
}

bool PulseSystemAudio::serverAnswered() {
  return answered_;
}

}  // namespace brimlow
