/*
 * Records the microphone through a voice-processing unit that runs input and output together.
 * start() creates and configures the unit, stores the receiver and starts the unit, which from
 * then on calls onInput() to render each slice into a preallocated buffer and pass it on.
 * tearDown() serves failed starts, stop() and the destructor alike, and leaves the object ready
 * for a new start().
 */
#include "BLCapture/Audio/VoiceProcessedMicrophone.h"

#include <algorithm>

#include "BLCapture/Core/CaptureError.h"

namespace brimlow {

LogHook VoiceProcessedMicrophone::log;

namespace {

using Scope = VoiceProcessingUnit::Scope;

// On an input/output unit, element 1 is the microphone side and element 0 the speaker side.
constexpr uint32_t kInputElement = 1;
constexpr uint32_t kOutputElement = 0;
constexpr uint32_t kMinimumCapacity = 8192;

CaptureError couldNotStart(int32_t status) {
  return CaptureError::audio("The microphone could not start (" + std::to_string(status) + ").");
}

void check(int32_t status) {
  if (status != 0) throw couldNotStart(status);
}

std::string yesOrStatus(int32_t status) {
  return status == 0 ? "yes" : "no (" + std::to_string(status) + ")";
}

}  // namespace

VoiceProcessedMicrophone::VoiceProcessedMicrophone(std::optional<uint32_t> deviceID,
                                                   std::unique_ptr<VoiceProcessing> voiceProcessing)
    : voiceProcessing_(std::move(voiceProcessing)), deviceID_(deviceID) {}

VoiceProcessedMicrophone::~VoiceProcessedMicrophone() {
  tearDown();
}

void VoiceProcessedMicrophone::start(OnSamples onSamples) {
  if (running_) return;
  if (!unit_) setUp();
  // Stored after setUp(), whose failure path clears it, and before the unit starts, since a slice
  // may arrive at once and would be dropped without a receiver.
  onSamples_ = std::move(onSamples);
  if (int32_t status = unit_->start()) {
    tearDown();
    throw couldNotStart(status);
  }
  running_ = true;
}

void VoiceProcessedMicrophone::stop() {
  if (!running_) return;
  running_ = false;
  tearDown();
}

void VoiceProcessedMicrophone::setUp() {
  if (!voiceProcessing_->exists()) {
    throw CaptureError::audio("The microphone could not start (no voice processing).");
  }
  std::unique_ptr<VoiceProcessingUnit> unit;
  int32_t status = voiceProcessing_->newInstance(&unit);
  if (status != 0 || !unit) throw couldNotStart(status);
  // Moved into the member before configuring, because configure() works on unit_ and tearDown()
  // can then dispose of it if a step fails.
  unit_ = std::move(unit);
  try {
    configure();
    check(unit_->initialize());
  } catch (...) {
    tearDown();
    throw;
  }
}

void VoiceProcessedMicrophone::configure() {
  check(unit_->enableIO(Scope::input, kInputElement, true));
  check(unit_->enableIO(Scope::output, kOutputElement, true));
  if (deviceID_) {
    if (int32_t status = unit_->setCurrentDevice(*deviceID_)) {
      throw CaptureError::audio("That microphone could not be opened (" + std::to_string(status) +
                                ").");
    }
  }
  const StreamDescription client = StreamDescription::linearFloat(48000, 1, false);
  // The client format belongs on the sides facing this code: what leaves the input element and
  // what enters the output element.
  check(unit_->setStreamFormat(Scope::output, kInputElement, client));
  check(unit_->setStreamFormat(Scope::input, kOutputElement, client));
  // These two statuses are only logged: a unit that refuses either setting still records.
  int32_t agcStatus = unit_->setAutomaticGainControl(false);
  int32_t duckingStatus =
      unit_->setOtherAudioDucking(false, VoiceProcessingUnit::DuckingLevel::min);
  // A reported maximum of 4096, or none at all, gives 8192 frames; 10000 gives 10000. The buffer
  // is sized here so that onInput() need not allocate.
  capacity_ = std::max(unit_->maximumFramesPerSlice().value_or(0), kMinimumCapacity);
  buffer_.assign(capacity_, 0.0f);
  check(unit_->setInputCallback(
      [this](uint32_t* actionFlags, const AudioTime& time, uint32_t frames) {
        return onInput(actionFlags, time, frames);
      }));
  // The unit's output side plays nothing.
  check(unit_->setRenderCallback([](std::span<std::span<float>> output) {
    for (std::span<float> buffer : output) std::fill(buffer.begin(), buffer.end(), 0.0f);
    return int32_t{0};
  }));
  if (log.isSet()) {
    log("mic: the system's voice processing on " +
        (deviceID_ ? "device " + std::to_string(*deviceID_) : std::string("the default device")) +
        "; client 48000 Hz mono Float32; AGC off " + yesOrStatus(agcStatus) +
        "; ducking at its minimum " + yesOrStatus(duckingStatus) + "; slice up to " +
        std::to_string(capacity_) + " frames");
  }
}

int32_t VoiceProcessedMicrophone::onInput(uint32_t* actionFlags, const AudioTime& time,
                                          uint32_t frames) {
  // A slice larger than the buffer is dropped.
  if (!unit_ || buffer_.empty() || !onSamples_ || capacity_ < frames) return 0;
  std::span<float> slice(buffer_.data(), frames);
  // A failed render goes back to the unit as its status, and nothing is delivered for that slice.
  if (int32_t status = unit_->render(actionFlags, time, kInputElement, frames, slice)) {
    return status;
  }
  // The span points into buffer_, which the next slice overwrites, so a receiver must copy
  // whatever it wants to keep.
  onSamples_(std::span<const float>(slice), time.hostTimeValid ? time.hostTime : 0);
  return 0;
}

// The unit is stopped and released before the receiver and the buffer, because onInput() uses
// both. It also copes with a unit that was never made or only partly configured.
void VoiceProcessedMicrophone::tearDown() {
  if (unit_) {
    unit_->stop();
    unit_->uninitialize();
    unit_.reset();
  }
  onSamples_ = nullptr;
  buffer_.clear();
  buffer_.shrink_to_fit();
  capacity_ = 0;
}

}  // namespace brimlow
