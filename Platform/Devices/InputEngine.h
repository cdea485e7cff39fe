// The microphone's capture engine as the microphone source drives it: pick the device, read
// its own (input) format and the format the tap receives (output), optionally ask the device
// for another client format, install one tap, then prepare and start. system() records from
// the sound server; tests use a fake.
//
//   auto engine = InputEngine::system();
//   if (int32_t status = engine->setCurrentDevice(id)) fail(status);
//   engine->installTap(1024, engine->outputFormat(), onBuffer, onFailure);
//   engine->prepare();
//   if (auto error = engine->start()) fail(*error);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Platform/Audio/AudioFormat.h"
#include "Platform/Audio/PCMBuffer.h"
#include "Platform/Devices/AudioTime.h"

namespace brimlow {

class InputEngine {
 public:
  // Runs on the engine's capture thread, never under one of its locks.
  using OnBuffer = std::function<void(const PCMBuffer& buffer, const AudioTime& time)>;
  // Runs once when a started engine stops delivering: the sound server went away, or the
  // reason is kDeviceGone (its device went; the engine never records another by itself).
  using OnFailure = std::function<void(const std::string& reason)>;
  // Runs on a thread of the engine's, never under one of its locks, when devices come or go
  // or the default input changes while the engine runs.
  using OnDevicesChanged = std::function<void()>;

  virtual ~InputEngine() = default;

  // 0 or a negative error number.
  virtual int32_t setCurrentDevice(uint32_t device) = 0;
  // The device's own format; rate 0 when there is no device.
  virtual AudioFormat inputFormat() = 0;
  // What the tap receives; rate 0 when there is no device.
  virtual AudioFormat outputFormat() = 0;
  // 0 or a negative error number.
  virtual int32_t setClientFormat(const AudioFormat& format) = 0;

  virtual void installTap(uint32_t bufferFrames, const AudioFormat& format, OnBuffer onBuffer,
                          OnFailure onFailure) = 0;
  virtual void removeTap() = 0;
  virtual void prepare() = 0;
  // Absent on success, else the reason it could not start.
  virtual std::optional<std::string> start() = 0;
  // After it returns no tap handler runs.
  virtual void stop() = 0;

  // Device following. Each start records the chosen device when it exists, else the default
  // input, else the first input, never an output's monitor.
  virtual void watchDevices(OnDevicesChanged onChange) { (void)onChange; }
  // The device the running engine records, as "name (unique id)"; empty when it does not run.
  virtual std::string deviceLabel() { return {}; }
  // Its unique id; empty when it does not run.
  virtual std::string deviceUID() { return {}; }
  // Whether a start now would record another device than the running one (a chosen device
  // that went is back).
  virtual bool wouldChooseAnother() { return false; }
  // Whether the sound server answered the last start; false when it is away.
  virtual bool serverAnswered() { return true; }

  static std::unique_ptr<InputEngine> system();
};

}  // namespace brimlow
