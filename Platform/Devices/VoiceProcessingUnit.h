// The platform's voice-processing input unit (echo cancellation and noise handling applied to
// the microphone by the system), one call per property as the voice-processed microphone sets
// it up. Linux has no such unit: VoiceProcessing::system() finds no component, which the
// microphone turns into its own refusal. Tests drive a fake unit.
//
//   auto component = VoiceProcessing::system();
//   if (!component->exists()) fail("no voice processing");
//   std::unique_ptr<VoiceProcessingUnit> unit;
//   int32_t status = component->newInstance(&unit);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>

#include "Platform/Devices/AudioTime.h"
#include "Platform/Devices/StreamDescription.h"

namespace brimlow {

class VoiceProcessingUnit {
 public:
  enum class Scope { global, input, output };
  enum class DuckingLevel { defaultLevel, min, mid, max };

  // Called on the unit's I/O thread when `frames` input frames are ready to be rendered.
  using InputCallback =
      std::function<int32_t(uint32_t* actionFlags, const AudioTime& time, uint32_t frames)>;
  // Fills what the unit plays.
  using RenderCallback = std::function<int32_t(std::span<std::span<float>> output)>;

  virtual ~VoiceProcessingUnit() = default;  // disposes of the unit

  virtual int32_t enableIO(Scope scope, uint32_t element, bool enabled) = 0;
  virtual int32_t setCurrentDevice(uint32_t device) = 0;
  virtual int32_t setStreamFormat(Scope scope, uint32_t element,
                                  const StreamDescription& format) = 0;
  virtual int32_t setAutomaticGainControl(bool enabled) = 0;
  virtual int32_t setOtherAudioDucking(bool advanced, DuckingLevel level) = 0;
  virtual std::optional<uint32_t> maximumFramesPerSlice() = 0;
  virtual int32_t setInputCallback(InputCallback callback) = 0;
  virtual int32_t setRenderCallback(RenderCallback callback) = 0;
  virtual int32_t initialize() = 0;
  virtual void uninitialize() = 0;
  virtual int32_t start() = 0;
  virtual void stop() = 0;
  // Renders `frames` input frames of `bus` into `into` (one mono channel).
  virtual int32_t render(uint32_t* actionFlags, const AudioTime& time, uint32_t bus,
                         uint32_t frames, std::span<float> into) = 0;
};

class VoiceProcessing {
 public:
  virtual ~VoiceProcessing() = default;
  virtual bool exists() = 0;
  // 0 with a unit, or a status.
  virtual int32_t newInstance(std::unique_ptr<VoiceProcessingUnit>* unit) = 0;

  static std::unique_ptr<VoiceProcessing> system();
};

}  // namespace brimlow
