/*
 * Answers device questions from one listing of the server's sources, fetched in the constructor
 * over a connection that ends with it. Later calls read only that listing, so a device plugged in
 * afterwards shows up only in a new object. Lookups by index go through find().
 */
#include "Platform/Devices/PulseAudioDevices.h"

namespace brimlow {

std::unique_ptr<AudioDevices> AudioDevices::system() {
  return std::make_unique<PulseAudioDevices>();
}

PulseAudioDevices::PulseAudioDevices() {
  int32_t status = 0;
  auto connection = PulseConnection::open("BrimlowHelper devices", &status);
  // Both members stay absent here, so every query answers nullopt; a server with no sources gives
  // deviceIDs() an empty list instead.
  if (!connection) return;
  if (auto server = connection->serverInfo()) defaultSourceName_ = server->defaultSourceName;
  sources_ = connection->sources();
}

// The pointer aims into sources_, which must therefore stay unchanged after construction.
const PulseSourceInfo* PulseAudioDevices::find(uint32_t device) const {
  if (!sources_) return nullptr;
  for (const PulseSourceInfo& source : *sources_) {
    if (source.index == device) return &source;
  }
  return nullptr;
}

std::optional<std::vector<uint32_t>> PulseAudioDevices::deviceIDs() {
  if (!sources_) return std::nullopt;
  std::vector<uint32_t> ids;
  for (const PulseSourceInfo& source : *sources_) ids.push_back(source.index);
  return ids;
}

std::optional<uint32_t> PulseAudioDevices::defaultInputDevice() {
  if (!sources_ || !defaultSourceName_) return std::nullopt;
  for (const PulseSourceInfo& source : *sources_) {
    if (source.name == *defaultSourceName_) return source.index;
  }
  return std::nullopt;
}

std::optional<std::vector<uint32_t>> PulseAudioDevices::inputStreamChannels(uint32_t device) {
  const PulseSourceInfo* source = find(device);
  if (!source) return std::nullopt;
  // A monitor carries an output's sound, so it counts as having no input; a stereo microphone
  // gives {2}.
  if (source->isMonitor) return std::vector<uint32_t>{};
  return std::vector<uint32_t>{source->channelCount};
}

std::optional<std::string> PulseAudioDevices::uid(uint32_t device) {
  const PulseSourceInfo* source = find(device);
  if (!source) return std::nullopt;
  return source->name;
}

std::optional<std::string> PulseAudioDevices::name(uint32_t device) {
  const PulseSourceInfo* source = find(device);
  if (!source || source->description.empty()) return std::nullopt;
  return source->description;
}

std::optional<float> PulseAudioDevices::inputVolume(uint32_t device, uint32_t element) {
  const PulseSourceInfo* source = find(device);
  if (!source) return std::nullopt;
  // Mute wins over the stored volume: a source muted at 0.8 reads 0.
  if (source->muted) return 0.0f;
  return element == kMainElement ? source->averageVolume : source->firstChannelVolume;
}

}  // namespace brimlow
