// The computer's audio devices as the input-listing rules read them: the device ids, the
// default input, and per device its input streams' channel counts, unique id, name and input
// volume. Every read can fail on its own (absent). system() answers from the sound server.
//
//   auto devices = AudioDevices::system();
//   for (uint32_t id : devices->deviceIDs().value_or(std::vector<uint32_t>{})) { ... }
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimlow {

class AudioDevices {
 public:
  // Element 0 is the main (all channels) volume, 1 the first channel's.
  static constexpr uint32_t kMainElement = 0;

  virtual ~AudioDevices() = default;

  virtual std::optional<std::vector<uint32_t>> deviceIDs() = 0;
  virtual std::optional<uint32_t> defaultInputDevice() = 0;
  // One entry per input stream, its channel count; empty for a device without input.
  virtual std::optional<std::vector<uint32_t>> inputStreamChannels(uint32_t device) = 0;
  virtual std::optional<std::string> uid(uint32_t device) = 0;
  virtual std::optional<std::string> name(uint32_t device) = 0;
  // Input volume scalar, 0 to 1.
  virtual std::optional<float> inputVolume(uint32_t device, uint32_t element) = 0;

  // One look at the sound server, taken now: its sources are the devices, a monitor source
  // has no input (it is an output's), a muted source has volume 0. Without a server every
  // read fails.
  static std::unique_ptr<AudioDevices> system();
};

}  // namespace brimlow
