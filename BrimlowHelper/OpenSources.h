// The two sources a capture run opens, made but not started: the microphone and the
// computer's sound (after the microphone permission and the choice of input), or the test
// sources, with the sentence that names them.
//
//   SourceMaker maker = SourceMaker::system();
//   rt::Task<OpenSources> opening = openSources(source, micUID, maker, log);
//   OpenSources sources = co_await opening;   // may throw
//   channels[0].source = sources.mic;
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BLCapture/Audio/AudioInput.h"
#include "BLCapture/Core/AudioSource.h"
#include "BrimlowHelper/CaptureOptions.h"
#include "Platform/Runtime/Task.h"

namespace brimlow {

struct OpenSources {
  std::shared_ptr<AudioSource> mic;    // channel 0
  std::shared_ptr<AudioSource> other;  // channel 1
  std::optional<AudioInput> microphone;
  std::string description;
};

// Where open gets permissions, inputs and sources from; tests replace any of them.
struct SourceMaker {
  std::function<std::string()> microphoneStatus;
  std::function<rt::Task<bool>()> requestMicrophone;
  std::function<std::optional<AudioInput>(const std::optional<std::string>& uid)> preferredInput;
  std::function<void()> probeSystemAudio;
  std::function<std::shared_ptr<AudioSource>(std::optional<uint32_t> device)> makeMicrophone;
  std::function<std::shared_ptr<AudioSource>()> makeSystemAudio;
  std::function<std::shared_ptr<AudioSource>(float pitch)> makeSynthetic;

  static SourceMaker system();
};

// "the microphone (Desk Mic) and the computer's sound", or "(the system default)" for none.
std::string devicesDescription(const std::optional<AudioInput>& input);

// Throws CaptureError::microphoneDenied when the microphone may not be used, and the file
// layer's or the looping source's error for files that cannot be played. `log` takes the
// permission and microphone lines of the devices.
rt::Task<OpenSources> openSources(const CaptureCommand::Source& source,
                                  std::optional<std::string> micUID, const SourceMaker& maker,
                                  std::function<void(const std::string&)> log);

}  // namespace brimlow
