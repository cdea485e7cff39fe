// The pieces the system-audio tap is built from, one call each, every one answering a status
// (0, or a negative error number): this process's object, a process tap, the default output
// device, a private capture device around them, and an IO block registered on that device.
// system() takes the computer's sound from the default sink's monitor on the sound server;
// tests use a fake that records the calls.
//
//   uint32_t tap = 0;
//   if (int32_t status = backend->createProcessTap(description, &tap)) denied(status);
//   ...
//   backend->startDevice(device, proc);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/Devices/AudioTime.h"
#include "Platform/Devices/StreamDescription.h"

namespace brimlow {

struct TapDescription {
  std::string name;
  std::string uuid;
  bool mono = true;
  // Processes whose sound is left out.
  std::vector<uint32_t> excludedProcesses;
  bool isPrivate = false;
  // 0: the tapped sound keeps playing.
  int32_t muteBehavior = 0;
};

struct SubTap {
  std::string uid;
  bool driftCompensation = true;
};

struct AggregateDescription {
  std::string name;
  std::string uid;
  std::string mainSubDevice;
  bool isPrivate = true;
  bool isStacked = false;
  bool tapAutoStart = false;
  std::vector<std::string> subDevices;
  std::vector<SubTap> taps;
};

// One buffer of an IO block's input list.
struct DeviceBuffer {
  uint32_t channelCount = 0;
  uint32_t byteSize = 0;
  const void* data = nullptr;
};

class SystemAudioBackend {
 public:
  // Runs on the backend's own thread, one call at a time, never under one of its locks.
  using IOBlock = std::function<void(std::span<const DeviceBuffer> input, const AudioTime& time)>;
  // Runs once when a started device stops delivering: the sound server went away, or the
  // reason is kDeviceGone (the output went; the capture device never records another).
  using OnFailure = std::function<void(const std::string& reason)>;
  // Runs on a thread of the backend's, never under one of its locks, when outputs come or go
  // or the default output changes while a capture device runs.
  using OnDevicesChanged = std::function<void()>;

  virtual ~SystemAudioBackend() = default;

  virtual int32_t ownProcessObject(uint32_t* object) = 0;
  virtual int32_t createProcessTap(const TapDescription& description, uint32_t* tap) = 0;
  virtual void destroyProcessTap(uint32_t tap) = 0;
  virtual int32_t tapFormat(uint32_t tap, StreamDescription* format) = 0;
  virtual int32_t defaultOutputDevice(uint32_t* device) = 0;
  virtual int32_t deviceUID(uint32_t device, std::string* uid) = 0;
  virtual int32_t createAggregateDevice(const AggregateDescription& description,
                                        uint32_t* device) = 0;
  virtual void destroyAggregateDevice(uint32_t device) = 0;
  virtual int32_t inputStreamCount(uint32_t device, uint32_t* count) = 0;
  virtual int32_t inputStreams(uint32_t device, std::vector<uint32_t>* streams) = 0;
  virtual int32_t streamVirtualFormat(uint32_t stream, StreamDescription* format) = 0;
  // `proc` is nonzero on success.
  virtual int32_t createIOProc(uint32_t device, IOBlock block, OnFailure onFailure,
                               uint32_t* proc) = 0;
  virtual int32_t startDevice(uint32_t device, uint32_t proc) = 0;
  // After it returns no IO block runs.
  virtual void stopDevice(uint32_t device, uint32_t proc) = 0;
  virtual void destroyIOProc(uint32_t device, uint32_t proc) = 0;

  virtual void watchDevices(OnDevicesChanged onChange) { (void)onChange; }
  // Whether the output with this unique id is there.
  virtual bool outputExists(const std::string& uid) { return !uid.empty(); }
  // Whether the sound server answered the last call; false when it is away.
  virtual bool serverAnswered() { return true; }

  static std::unique_ptr<SystemAudioBackend> system();
};

}  // namespace brimlow
