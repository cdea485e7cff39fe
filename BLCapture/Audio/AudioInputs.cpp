/*
 * Builds the input list from device queries and chooses one entry from it. all() asks listedInput
 * about each id and leaves out those it rejects; preferred() searches that list by unique id, then
 * by default flag, and weighs volume last. The overloads without AudioDevices fetch the system's
 * and pass it on, so both forms share one path.
 */
#include "BLCapture/Audio/AudioInputs.h"

#include <algorithm>
#include <numeric>

namespace brimlow::AudioInputs {

namespace {

// A failed stream query rejects the device just as zero channels do. A missing name gets a
// fallback and a missing volume stays absent; neither rejects it.
std::optional<AudioInput> listedInput(uint32_t device, std::optional<uint32_t> defaultInput,
                                      AudioDevices& devices) {
  auto streams = devices.inputStreamChannels(device);
  if (!streams || streams->empty()) return std::nullopt;
  uint32_t channels = std::accumulate(streams->begin(), streams->end(), 0u);
  if (channels < 1) return std::nullopt;
  auto uid = devices.uid(device);
  if (!uid) return std::nullopt;
  return AudioInput{device, *uid, name(device, devices).value_or("Microphone"),
                    volume(device, devices), defaultInput && *defaultInput == device};
}

}  // namespace

std::vector<AudioInput> all() {
  return all(*AudioDevices::system());
}

std::vector<AudioInput> all(AudioDevices& devices) {
  auto ids = devices.deviceIDs();
  if (!ids) return {};
  // An unreadable default leaves every input a non-default.
  std::optional<uint32_t> defaultInput = devices.defaultInputDevice();
  std::vector<AudioInput> inputs;
  for (uint32_t device : *ids) {
    if (auto input = listedInput(device, defaultInput, devices)) inputs.push_back(*input);
  }
  return inputs;
}

std::optional<AudioInput> preferred(const std::optional<std::string>& uid) {
  return preferred(uid, *AudioDevices::system());
}

std::optional<AudioInput> preferred(const std::optional<std::string>& uid, AudioDevices& devices) {
  std::vector<AudioInput> inputs = all(devices);
  if (uid) {
    auto named = std::find_if(inputs.begin(), inputs.end(),
                              [&](const AudioInput& input) { return input.uid == *uid; });
    // An input asked for by id is taken even at zero volume; an id not listed falls through to the
    // default.
    if (named != inputs.end()) return *named;
  }
  if (inputs.empty()) return std::nullopt;
  auto candidate = std::find_if(inputs.begin(), inputs.end(),
                                [](const AudioInput& input) { return input.isSystemDefault; });
  if (candidate == inputs.end()) candidate = inputs.begin();
  // A candidate of unknown volume is kept, since silenced() needs a known zero.
  if (!candidate->silenced()) return *candidate;
  // A volume that is not a number counts as not zero.
  auto audible = std::find_if(inputs.begin(), inputs.end(), [](const AudioInput& input) {
    return input.volume && *input.volume != 0.0f;
  });
  // With the default at 0 and the others at 0 and 0.4, the one at 0.4 is taken; with all at 0 the
  // candidate itself comes back.
  return audible != inputs.end() ? *audible : *candidate;
}

std::optional<std::string> name(uint32_t device) {
  return name(device, *AudioDevices::system());
}

std::optional<std::string> name(uint32_t device, AudioDevices& devices) {
  return devices.name(device);
}

std::optional<float> volume(uint32_t device) {
  return volume(device, *AudioDevices::system());
}

std::optional<float> volume(uint32_t device, AudioDevices& devices) {
  // Tests whether a volume was read, not its value: a main element at 0 is answered as 0.
  if (auto main = devices.inputVolume(device, AudioDevices::kMainElement)) return main;
  return devices.inputVolume(device, 1);
}

}  // namespace brimlow::AudioInputs
