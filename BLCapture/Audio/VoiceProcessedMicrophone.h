// A microphone source over the platform's voice-processing input unit, which cancels echo and
// noise itself and hands 48 kHz mono floats straight on. Linux has no such unit, so start()
// refuses there; the capture service records with MicrophoneSource and our own canceller.
//
//   VoiceProcessedMicrophone mic(std::nullopt);
//   mic.start(onSamples);   // throws CaptureError::audio, e.g. "... (no voice processing)."
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "BLCapture/Core/AudioSource.h"
#include "BLCapture/Core/LogHook.h"
#include "Platform/Devices/VoiceProcessingUnit.h"

namespace brimlow {

class VoiceProcessedMicrophone : public AudioSource {
 public:
  // Lines beginning "mic: ".
  static LogHook log;

  explicit VoiceProcessedMicrophone(
      std::optional<uint32_t> deviceID,
      std::unique_ptr<VoiceProcessing> voiceProcessing = VoiceProcessing::system());
  ~VoiceProcessedMicrophone() override;

  void start(OnSamples onSamples) override;
  void stop() override;

 private:
  void setUp();
  void configure();
  void tearDown();
  int32_t onInput(uint32_t* actionFlags, const AudioTime& time, uint32_t frames);

  std::unique_ptr<VoiceProcessing> voiceProcessing_;
  std::optional<uint32_t> deviceID_;
  std::unique_ptr<VoiceProcessingUnit> unit_;
  bool running_ = false;
  OnSamples onSamples_;
  std::vector<float> buffer_;
  uint32_t capacity_ = 0;
};

}  // namespace brimlow
