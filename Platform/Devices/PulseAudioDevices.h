// AudioDevices over one snapshot of the sound server's sources (see AudioDevices::system()).
//
//   PulseAudioDevices devices;              // connects, reads the defaults and sources, leaves
//   auto name = devices.name(sourceIndex);  // the source's description
#pragma once

#include <optional>
#include <vector>

#include "Platform/Devices/AudioDevices.h"
#include "Platform/Pulse/PulseConnection.h"

namespace brimlow {

class PulseAudioDevices : public AudioDevices {
 public:
  PulseAudioDevices();

  std::optional<std::vector<uint32_t>> deviceIDs() override;
  std::optional<uint32_t> defaultInputDevice() override;
  std::optional<std::vector<uint32_t>> inputStreamChannels(uint32_t device) override;
  std::optional<std::string> uid(uint32_t device) override;
  std::optional<std::string> name(uint32_t device) override;
  std::optional<float> inputVolume(uint32_t device, uint32_t element) override;

 private:
  const PulseSourceInfo* find(uint32_t device) const;

  std::optional<std::vector<PulseSourceInfo>> sources_;
  std::optional<std::string> defaultSourceName_;
};

}  // namespace brimlow
