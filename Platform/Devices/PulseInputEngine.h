// InputEngine over the sound server: the device is a source (its index), the input format is
// the source's rate and channels, the tap receives float32 interleaved at that rate (or the
// client format), read by a record stream on a thread of its own. While it runs it watches the
// server's devices for the microphone source to follow.
//
//   PulseInputEngine engine;   // connects on first use, never in the constructor
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Devices/InputEngine.h"
#include "Platform/Pulse/PulseConnection.h"
#include "Platform/Pulse/PulseDeviceEvents.h"
#include "Platform/Pulse/PulseRecordStream.h"

namespace brimlow {

class PulseInputEngine : public InputEngine {
 public:
  PulseInputEngine() = default;
  ~PulseInputEngine() override;

  int32_t setCurrentDevice(uint32_t device) override;
  AudioFormat inputFormat() override;
  AudioFormat outputFormat() override;
  int32_t setClientFormat(const AudioFormat& format) override;
  void installTap(uint32_t bufferFrames, const AudioFormat& format, OnBuffer onBuffer,
                  OnFailure onFailure) override;
  void removeTap() override;
  void prepare() override {}
  std::optional<std::string> start() override;
  void stop() override;

  void watchDevices(OnDevicesChanged onChange) override;
  std::string deviceLabel() override { return recordedLabel_; }
  std::string deviceUID() override { return recordedName_; }
  bool wouldChooseAnother() override;
  bool serverAnswered() override;

 private:
  int32_t connect();
  std::optional<PulseSourceInfo> currentSource();
  std::optional<PulseSourceInfo> firstInput();

  std::shared_ptr<PulseConnection> connection_;
  std::optional<std::string> deviceName_;
  std::optional<AudioFormat> clientFormat_;
  struct Tap {
    uint32_t bufferFrames;
    AudioFormat format;
    OnBuffer onBuffer;
    OnFailure onFailure;
  };
  std::optional<Tap> tap_;
  std::unique_ptr<PulseRecordStream> stream_;
  OnDevicesChanged onDevicesChanged_;
  std::unique_ptr<PulseDeviceEvents> events_;
  bool answered_ = true;  // by the last connect
  // The running stream's source: its name, and "description (name)".
  std::string recordedName_;
  std::string recordedLabel_;
};

}  // namespace brimlow
