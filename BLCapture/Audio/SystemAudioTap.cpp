/*
 * Captures other processes' sound by stacking three backend objects, each needing the one before
 * it: a process tap, an aggregate device that carries the tap, and an IO proc on that device.
 * start() builds the stack through open() and gives a RecordingKeeper the callback that rebuilds
 * it; reopen() tears the stack down and runs the same open() again. Audio goes from the IO proc
 * into TapReader, which copies and resamples it and delivers it to the keeper. An id of 0 means
 * the object does not exist, and tearDown() relies on that to release whatever part of the stack
 * is there.
 */
#include "BLCapture/Audio/SystemAudioTap.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>

#include "BLCapture/Audio/DeviceChangeLines.h"
#include "BLCapture/Audio/Resampler.h"
#include "BLCapture/Core/CaptureError.h"

namespace brimlow {

LogHook SystemAudioTap::log;

namespace {

const char* const kDevicePrefix = "com.brimlow.";

// A random version 4 UUID: the high half of byte 6 is forced to 4 and the top two bits of byte 8
// to binary 10. A random 0xAB in byte 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
std::string newUUID() {
  std::random_device random;
  uint8_t bytes[16];
  for (uint8_t& byte : bytes) byte = uint8_t(random());
  bytes[6] = uint8_t((bytes[6] & 0x0f) | 0x40);
  bytes[8] = uint8_t((bytes[8] & 0x3f) | 0x80);
  // Room for 32 hex digits, four hyphens and the terminating null.
  char text[37];
  std::snprintf(text, sizeof text,
                "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", bytes[0],
                bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8],
                bytes[9], bytes[10], bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
  return text;
}

CaptureError audioError(const std::string& text, int32_t status) {
  return CaptureError::audio(text + " (" + std::to_string(status) + ").");
}

// Shared by the permission probe and the real tap. The fresh UUID is more than a label: open()
// passes it to the aggregate device, which refers to the tap by it.
TapDescription tapDescription(uint32_t ownProcess, std::string name, int32_t muteBehavior) {
  TapDescription description;
  description.name = std::move(name);
  description.uuid = newUUID();
  description.mono = true;
  description.excludedProcesses = {ownProcess};
  description.isPrivate = true;
  description.muteBehavior = muteBehavior;
  return description;
}

// Raised on the first usable buffer of a start, so the buffer layout is logged once.
struct Flag {
  bool raised = false;
};

// The IO block: picks the tap's buffer out of the capture device's input list, copies it into
// a buffer in the tap's format and hands its conversion on. Runs on one thread at a time.
class TapReader {
 public:
  // A reader that does not announce itself logs no buffer layout.
  TapReader(const AudioFormat& format, std::weak_ptr<RecordingKeeper> keeper, bool announce)
      : format_(format),
        resampler_(std::make_shared<Resampler>(format)),
        flag_(std::make_shared<Flag>(Flag{!announce})),
        keeper_(std::move(keeper)) {}

  void operator()(std::span<const DeviceBuffer> input, const AudioTime& time) {
    size_t chosen = chooseBuffer(input);
    // chooseBuffer() falls back to 0 when nothing matches, so this test also catches an empty list
    // and a fallback buffer without data.
    if (chosen >= input.size() || !input[chosen].data || input[chosen].byteSize == 0) return;
    if (!flag_->raised) {
      flag_->raised = true;
      if (SystemAudioTap::log.isSet()) logLayout(input, chosen);
    }
    PCMBuffer buffer = copyOut(input, chosen);
    if (auto keeper = keeper_.lock()) {
      // A host time of 0 tells the keeper that the device gave no valid time for this buffer.
      keeper->deliver(resampler_->convert(buffer), time.hostTimeValid ? time.hostTime : 0);
    }
  }

 private:
  // The capture device may list the output's own input streams besides the tap's; the tap's
  // buffer is the last one with the tap's channel count.
  size_t chooseBuffer(std::span<const DeviceBuffer> input) const {
    // Walks backwards so that the last match wins. The index is compared before it is decremented,
    // so the unsigned value does not wrap inside the loop. Non-empty buffers of 2, 1 and 1
    // channels with a mono format give index 2.
    for (size_t index = input.size(); index-- > 0;) {
      if (input[index].channelCount == format_.channelCount && input[index].byteSize > 0) {
        return index;
      }
    }
    return 0;
  }

  static void logLayout(std::span<const DeviceBuffer> input, size_t chosen) {
    std::string line = "tap: " + std::to_string(input.size()) + " input buffer(s), ";
    for (size_t index = 0; index < input.size(); ++index) {
      if (index > 0) line += " + ";
      line += std::to_string(input[index].channelCount) + " ch × " +
              std::to_string(input[index].byteSize) + " B";
    }
    SystemAudioTap::log(line + "; reading #" + std::to_string(chosen));
  }

  PCMBuffer copyOut(std::span<const DeviceBuffer> input, size_t chosen) const {
    // At least 1, because the frame count below divides by it.
    const uint32_t channels = std::max<uint32_t>(format_.channelCount, 1);
    // Samples are taken as 4-byte floats. 4096 bytes are 1024 samples, which make 512 frames of
    // interleaved stereo or 1024 planar frames.
    const uint32_t samplesInChosen = input[chosen].byteSize / 4;
    // Planar buffers hold one channel each, so every one of their samples is a frame.
    const uint32_t frames = format_.interleaved ? samplesInChosen / channels : samplesInChosen;
    PCMBuffer buffer(format_, frames);
    buffer.setFrameLength(frames);
    std::span<float> out = buffer.floatSamples();
    if (format_.interleaved) {
      copySamples(input[chosen],
                  out.first(std::min<size_t>(out.size(), size_t(frames) * channels)));
      return buffer;
    }
    // Planar channels come from consecutive input buffers, starting at the chosen one, and are
    // laid end to end in the output: with 512 frames, channel 1 begins at sample 512. The loop
    // ends early when either the input list or the output has no room for another channel.
    for (uint32_t channel = 0; channel < channels && chosen + channel < input.size(); ++channel) {
      if (out.size() < size_t(channel + 1) * frames) break;
      copySamples(input[chosen + channel], out.subspan(size_t(channel) * frames, frames));
    }
    return buffer;
  }

  // Never reads past the source buffer; what it lacks stays silent.
  static void copySamples(const DeviceBuffer& from, std::span<float> to) {
    if (!from.data) return;
    size_t count = std::min<size_t>(to.size(), from.byteSize / 4);
    std::memcpy(to.data(), from.data, count * sizeof(float));
  }

  AudioFormat format_;
  // The resampler and the flag are held by shared pointer because the reader is handed over as a
  // callable: a copy of it goes on with the same resampler and does not log the layout again.
  std::shared_ptr<Resampler> resampler_;
  std::shared_ptr<Flag> flag_;
  // Weak, so the IO block does not keep a finished recording alive; a buffer that arrives after
  // the keeper is gone is dropped.
  std::weak_ptr<RecordingKeeper> keeper_;
};

}  // namespace

SystemAudioTap::SystemAudioTap(std::shared_ptr<SystemAudioBackend> backend,
                               RecordingKeeper::Options keeping)
    : backend_(std::move(backend)), keeping_(std::move(keeping)) {}

// The keeper's reopen callback holds a bare pointer to this object, so the keeper is stopped
// before the members that callback uses are released.
SystemAudioTap::~SystemAudioTap() {
  if (keeper_) keeper_->stop();
  tearDown();
}

void SystemAudioTap::probePermission() {
  probePermission(*SystemAudioBackend::system());
}

// A failure at any step ends the probe silently and the caller gets no result; a real start()
// reports the failed tap as systemAudioDenied.
void SystemAudioTap::probePermission(SystemAudioBackend& backend) {
  uint32_t ownProcess = 0;
  if (backend.ownProcessObject(&ownProcess) != 0) return;
  TapDescription description = tapDescription(ownProcess, "Brimlow permission check", 0);
  uint32_t tap = 0;
  if (backend.createProcessTap(description, &tap) == 0 && tap != 0) backend.destroyProcessTap(tap);
}

uint32_t SystemAudioTap::ownProcessObject() {
  uint32_t object = 0;
  if (int32_t status = backend_->ownProcessObject(&object)) {
    throw audioError("This process is not known to Core Audio", status);
  }
  return object;
}

StreamDescription SystemAudioTap::tapFormat(uint32_t tap) {
  StreamDescription format;
  if (int32_t status = backend_->tapFormat(tap, &format)) {
    throw audioError("The tap has no format", status);
  }
  return format;
}

// Throws both when there is no default output and when its id cannot be read;
// defaultOutputIsRecorded() turns either case into a plain answer.
std::string SystemAudioTap::defaultOutputUID() {
  uint32_t device = 0;
  if (backend_->defaultOutputDevice(&device) != 0 || device == 0) {
    throw CaptureError::audio("No output device.");
  }
  std::string uid;
  if (int32_t status = backend_->deviceUID(device, &uid)) {
    throw audioError("The output device has no id", status);
  }
  return uid;
}

// Used for the log line only, so backend failures become words in the list instead of exceptions
// that would end a start. One unreadable stream does not hide the formats of the others.
std::vector<std::string> SystemAudioTap::inputStreams(uint32_t device) {
  uint32_t count = 0;
  if (backend_->inputStreamCount(device, &count) != 0 || count == 0) return {"none"};
  std::vector<uint32_t> streams;
  if (backend_->inputStreams(device, &streams) != 0) return {"unreadable"};
  std::vector<std::string> formats;
  for (uint32_t stream : streams) {
    StreamDescription format;
    formats.push_back(backend_->streamVirtualFormat(stream, &format) == 0 ? format.describe()
                                                                          : "unreadable");
  }
  return formats;
}

// Does not test the id itself: callers come here only with a tap in place. Clearing the id keeps a
// later tearDown() from destroying the same tap again.
void SystemAudioTap::destroyTap() {
  backend_->destroyProcessTap(tapID_);
  tapID_ = 0;
}

// Needs tapID_ to be set already. When the device cannot be made, the tap is destroyed here before
// the throw, so open() has no cleanup of its own around this call.
void SystemAudioTap::createAggregateDevice(const std::string& outputUID,
                                           const std::string& tapUUID) {
  AggregateDescription description;
  description.name = "Brimlow capture";
  // Each device gets a new id, so a rebuilt one does not reuse the id of the one it replaces.
  description.uid = std::string(kDevicePrefix) + "capture." + newUUID();
  description.mainSubDevice = outputUID;
  description.isPrivate = true;
  description.isStacked = false;
  description.tapAutoStart = false;
  description.subDevices = {outputUID};
  description.taps = {SubTap{tapUUID, true}};
  uint32_t device = 0;
  int32_t status = backend_->createAggregateDevice(description, &device);
  if (status != 0 || device == 0) {
    destroyTap();
    throw audioError("The capture device could not be made", status);
  }
  aggregateID_ = device;
}

// Does nothing while already running. keeper_ and running_ are set only once open() has succeeded,
// so a failed start leaves the object stopped and free to be started again.
void SystemAudioTap::start(OnSamples onSamples) {
  if (running_) return;
  auto keeper = std::make_shared<RecordingKeeper>(
      "tap", std::move(onSamples), [](const std::string& line) { log(line); }, keeping_);
  std::weak_ptr<RecordingKeeper> weakKeeper = keeper;
  // The keeper owns this callback, so capturing it by shared pointer would form a cycle that is
  // never freed. The weak pointer is what the new IO block receives; the raw one lets reopen()
  // talk to the keeper that is calling it.
  keeper->setReopen([this, weakKeeper, raw = keeper.get()](RecordingKeeper::Cause cause) {
    return reopen(cause, weakKeeper, *raw);
  });
  // Handed over only here, so a handler set while running reaches a keeper at the next start.
  keeper->setOnRestart(onRestart_);
  backend_->watchDevices([weakKeeper] {
    if (auto keeper = weakKeeper.lock()) keeper->devicesChanged();
  });
  open(weakKeeper, /*announce=*/true);
  keeper_ = std::move(keeper);
  running_ = true;
}

// Runs on the first start and on every rebuild. Each failing step releases what was made before it
// and then throws, so neither caller has to clean up a half-built stack.
void SystemAudioTap::open(const std::weak_ptr<RecordingKeeper>& keeper, bool announce) {
  uint32_t ownProcess = ownProcessObject();

  TapDescription description = tapDescription(ownProcess, "Brimlow", 0);
  uint32_t tap = 0;
  int32_t status = backend_->createProcessTap(description, &tap);
  // The kinds of failure are not told apart: any error status, and a tap id of 0, is reported as
  // denied access.
  if (status != 0 || tap == 0) throw CaptureError::systemAudioDenied(status);
  tapID_ = tap;

  StreamDescription format;
  std::string outputUID;
  try {
    format = tapFormat(tapID_);
    outputUID = defaultOutputUID();
  } catch (...) {
    destroyTap();
    throw;
  }
  createAggregateDevice(outputUID, description.uuid);

  std::optional<AudioFormat> audioFormat = format.audioFormat();
  // The rate test is written as a negation so that NaN is rejected along with zero and negative
  // rates. The aggregate device exists by now, so this failure needs the full tearDown().
  if (format.formatID != StreamDescription::kLinearPCM || !(format.sampleRate > 0) ||
      format.channelsPerFrame == 0 || !audioFormat) {
    tearDown();
    throw CaptureError::audio("The tap's audio format is not usable.");
  }
  if (announce && log.isSet()) {
    std::string streams;
    for (const std::string& stream : inputStreams(aggregateID_)) {
      streams += (streams.empty() ? "" : ", ") + stream;
    }
    log("tap: " + format.describe() + "; the capture device's input streams: " + streams);
  }
  registerIOBlock(*audioFormat, keeper, announce);
  if (int32_t status = backend_->startDevice(aggregateID_, procID_)) {
    tearDown();
    throw audioError("The capture device could not start", status);
  }
  // Set last, so it names an output only after its device has started; reopen() compares against
  // it.
  recorded_ = outputUID;
}

// On the keeper's queue. The tap is made anew on whatever is then the default output; the
// output it lands on is said once per change.
RecordingKeeper::Reopened SystemAudioTap::reopen(RecordingKeeper::Cause cause,
                                                 const std::weak_ptr<RecordingKeeper>& weakKeeper,
                                                 RecordingKeeper& keeper) {
  using Reopened = RecordingKeeper::Reopened;
  // A device change that leaves the default output as it was, such as an unrelated device being
  // plugged in, must not interrupt the recording.
  if (cause == RecordingKeeper::Cause::devicesChanged && defaultOutputIsRecorded()) {
    return Reopened::kept;
  }
  // A copy, because open() overwrites recorded_ and the log lines below need the old output.
  const std::string before = recorded_;
  // A change of default is seen at times before the loss of the old one.
  const bool beforeIsGone =
      cause == RecordingKeeper::Cause::deviceGone || !backend_->outputExists(before);
  tearDown();
  keeper.bridgeNext();
  try {
    open(weakKeeper, /*announce=*/false);
  } catch (...) {
    // Without an answer from the server recorded_ is left alone, so a later attempt still compares
    // with the last output really recorded. Otherwise it is cleared, which also makes the loss a
    // single log line: the next failed attempt finds it empty and says nothing.
    if (!backend_->serverAnswered()) return Reopened::noServer;
    if (!before.empty()) log(DeviceChangeLines::noneLeft("tap", before, "output"));
    recorded_.clear();
    return Reopened::noDevice;
  }
  if (recorded_ != before) {
    log(DeviceChangeLines::moved("tap", before, recorded_, beforeIsGone));
  }
  return Reopened::running;
}

// When no default output can be read, the answer is true only if nothing is recorded either. A
// device change during a spell without outputs therefore counts as no change and causes no
// rebuild.
bool SystemAudioTap::defaultOutputIsRecorded() {
  try {
    return defaultOutputUID() == recorded_;
  } catch (...) {
    return recorded_.empty();
  }
}

void SystemAudioTap::registerIOBlock(const AudioFormat& audioFormat,
                                     const std::weak_ptr<RecordingKeeper>& keeper, bool announce) {
  uint32_t proc = 0;
  int32_t status = backend_->createIOProc(
      aggregateID_, TapReader(audioFormat, keeper, announce),
      [keeper](const std::string& reason) {
        if (auto live = keeper.lock()) live->lost(reason);
      },
      &proc);
  // procID_ is still 0 here, so tearDown() skips the IO proc and releases only the aggregate
  // device and the tap.
  if (status != 0 || proc == 0) {
    tearDown();
    throw audioError("The capture device could not be read", status);
  }
  procID_ = proc;
}

void SystemAudioTap::stop() {
  if (!running_) return;
  running_ = false;
  // First, so that no reopen races with the tear-down.
  keeper_->stop();
  tearDown();
  keeper_.reset();
}

// Undoes open() in reverse: the IO proc is stopped and destroyed while its device still exists,
// and the device goes before the tap it lists. Ids are cleared on release, so a second call does
// nothing, as when the destructor follows stop().
void SystemAudioTap::tearDown() {
  if (aggregateID_ != 0 && procID_ != 0) {
    backend_->stopDevice(aggregateID_, procID_);
    backend_->destroyIOProc(aggregateID_, procID_);
    procID_ = 0;
  }
  if (aggregateID_ != 0) {
    backend_->destroyAggregateDevice(aggregateID_);
    aggregateID_ = 0;
  }
  procID_ = 0;
  if (tapID_ != 0) destroyTap();
}

}  // namespace brimlow
