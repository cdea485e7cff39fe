// What the voice gate needs from a voice-activity detector: one channel's streaming state that
// answers a speech probability for each 20 ms frame. The neural detector implements it; a gate
// without one decides by energy.
//
//   class MyDetectorStream : public SpeechStream {
//     float process(std::span<const float> frame) override;  // 960 samples at 48 kHz
//   };
//   VoiceGate gate(15, 0.012f, std::make_unique<MyDetectorStream>(), 0, false, 20);
#pragma once

#include <span>

namespace brimlow {

class SpeechStream {
 public:
  virtual ~SpeechStream() = default;

  // Speech probability in 0 ... 1 of one frame of 960 finite 48 kHz mono samples. Frames
  // arrive in capture order, one call each, on one thread at a time; the answer may lag the
  // frame (the latest probability known). Never throws.
  virtual float process(std::span<const float> frame) = 0;
};

}  // namespace brimlow
