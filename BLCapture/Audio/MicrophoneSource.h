// Channel 0's source: records one input device (or the default input) through the input
// engine and hands its audio on as 48 kHz mono floats with each buffer's host time. When the
// sound server goes away the channel gets silence until the recording is reopened
// (RecordingKeeper). When the device goes, the recording goes on as an open would choose (the
// same device, else the default input, never a monitor), silent while there is none, and it
// returns to the device when that comes back; one "mic: " line per change, and the device it
// moves to is named to setOnMoved.
//
//   MicrophoneSource::log.set(sendLogLine);
//   auto mic = std::make_shared<MicrophoneSource>(input ? std::optional(input->id) : std::nullopt);
//   mic->start([](std::span<const float> samples, uint64_t hostTime) { ... });  // may throw
//   mic->stop();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "BLCapture/Audio/RecordingKeeper.h"
#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/LogHook.h"
#include "Platform/Devices/InputEngine.h"

namespace brimlow {

class MicrophoneSource : public AudioSource {
 public:
  // Lines beginning "mic".
  static LogHook log;

  // Does not touch the device; `deviceID` absent records the default input.
  explicit MicrophoneSource(std::optional<uint32_t> deviceID,
                            std::unique_ptr<InputEngine> engine = InputEngine::system(),
                            RecordingKeeper::Options keeping = {});
  ~MicrophoneSource() override;

  // Throws CaptureError::audio when the device cannot be opened or started.
  void start(OnSamples onSamples) override;
  void stop() override;
  void setOnRestart(OnRestart onRestart) override { onRestart_ = std::move(onRestart); }
  void setOnMoved(OnMoved onMoved) override { onMoved_ = std::move(onMoved); }

 private:
  void chooseDevice(uint32_t deviceID);
  RecordingKeeper::Reopened reopen(RecordingKeeper::Cause cause, RecordingKeeper& keeper);

  std::unique_ptr<InputEngine> engine_;
  RecordingKeeper::Options keeping_;
  std::shared_ptr<RecordingKeeper> keeper_;
  OnRestart onRestart_;
  OnMoved onMoved_;
  bool running_ = false;
  std::optional<uint32_t> deviceID_;
  // The device recorded now, as the engine names it; empty while there is none. The keeper's
  // queue's once started.
  std::string recorded_;
};

}  // namespace brimlow
