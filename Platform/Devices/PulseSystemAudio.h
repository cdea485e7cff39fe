// SystemAudioBackend over the sound server: the "process tap" is the default sink's monitor
// (resolved by name through the server's default sink, since this process plays nothing it is
// everything but us), the capture device is a corked record stream on it, and the IO block
// runs on that stream's reading thread. One tap and one capture device at a time; while the
// device runs the server's devices are watched, so that the tap can follow the default output.
//
//   auto backend = SystemAudioBackend::system();
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Devices/SystemAudioBackend.h"
#include "Platform/Pulse/PulseConnection.h"
#include "Platform/Pulse/PulseDeviceEvents.h"
#include "Platform/Pulse/PulseRecordStream.h"

namespace brimlow {

class PulseSystemAudio : public SystemAudioBackend {
 public:
  ~PulseSystemAudio() override;

  int32_t ownProcessObject(uint32_t* object) override;
  int32_t createProcessTap(const TapDescription& description, uint32_t* tap) override;
  void destroyProcessTap(uint32_t tap) override;
  int32_t tapFormat(uint32_t tap, StreamDescription* format) override;
  int32_t defaultOutputDevice(uint32_t* device) override;
  int32_t deviceUID(uint32_t device, std::string* uid) override;
  int32_t createAggregateDevice(const AggregateDescription& description, uint32_t* device) override;
  void destroyAggregateDevice(uint32_t device) override;
  int32_t inputStreamCount(uint32_t device, uint32_t* count) override;
  int32_t inputStreams(uint32_t device, std::vector<uint32_t>* streams) override;
  int32_t streamVirtualFormat(uint32_t stream, StreamDescription* format) override;
  int32_t createIOProc(uint32_t device, IOBlock block, OnFailure onFailure,
                       uint32_t* proc) override;
  int32_t startDevice(uint32_t device, uint32_t proc) override;
  void stopDevice(uint32_t device, uint32_t proc) override;
  void destroyIOProc(uint32_t device, uint32_t proc) override;
  void watchDevices(OnDevicesChanged onChange) override;
  bool serverAnswered() override;
  bool outputExists(const std::string& uid) override;

 private:
  struct Tap {
    std::string monitorSource;
    double sampleRate;
    uint32_t channelCount;
  };

  int32_t connect();
  int32_t defaultSink(PulseSinkInfo* sink);

  std::shared_ptr<PulseConnection> connection_;
  std::optional<Tap> tap_;
  std::unique_ptr<PulseRecordStream> stream_;
  IOBlock block_;
  OnFailure onFailure_;
  OnDevicesChanged onDevicesChanged_;
  std::unique_ptr<PulseDeviceEvents> events_;
  bool answered_ = true;  // by the last connect
};

}  // namespace brimlow
