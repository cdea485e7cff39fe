// Lists the computer's audio inputs and picks the one to record. Nothing is cached: every call
// reads the devices anew. The overloads taking AudioDevices read those instead of the system's.
//
//   std::optional<AudioInput> input = AudioInputs::preferred(requestedUID);
//   for (const AudioInput& input : AudioInputs::all()) print(input.name);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "BLCapture/Audio/AudioInput.h"
#include "Platform/Devices/AudioDevices.h"

namespace brimlow::AudioInputs {

// In the devices' order; devices without input channels or a unique id are left out.
std::vector<AudioInput> all();
std::vector<AudioInput> all(AudioDevices& devices);

// The input named by `uid` when listed, else the default (or first) input, which gives way to
// the first input that is not at zero volume when it is itself at zero. Absent only when
// there is no input.
std::optional<AudioInput> preferred(const std::optional<std::string>& uid);
std::optional<AudioInput> preferred(const std::optional<std::string>& uid, AudioDevices& devices);

std::optional<std::string> name(uint32_t device);
std::optional<std::string> name(uint32_t device, AudioDevices& devices);

// The main element's volume, else the first channel's.
std::optional<float> volume(uint32_t device);
std::optional<float> volume(uint32_t device, AudioDevices& devices);

}  // namespace brimlow::AudioInputs
