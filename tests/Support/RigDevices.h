// Devices a test plugs into and unplugs from a sound server of its own (fixtures::PrivateRig),
// through pactl, as a user plugs a headset: modules loaded here are unloaded by their index.
//
//   std::vector<std::string> modules = fixtures::loadSink("headset", 2);
//   std::system(("pactl unload-module " + modules[0]).c_str());
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace brimlow::fixtures {

// Everything the command prints on its standard output.
inline std::string commandOutput(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[4096];
    while (size_t read = fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, read);
    pclose(pipe);
  }
  return text;
}

// Loads a module and answers its index.
inline std::string loadModule(const std::string& arguments) {
  std::string index = commandOutput("pactl load-module " + arguments);
  while (!index.empty() && (index.back() == '\n' || index.back() == ' ')) index.pop_back();
  return index;
}

// A null sink as the rig makes its own: on PulseAudio with a steady reader.
inline std::vector<std::string> loadSink(const std::string& name, int channels) {
  std::vector<std::string> modules{
      loadModule("module-null-sink sink_name=" + name +
                 " format=float32le rate=48000 channels=" + std::to_string(channels))};
  const char* server = std::getenv("BRIMLOW_SOUND_SERVER");
  if (!server || std::string(server) != "pipewire") {
    modules.push_back(
        loadModule("module-loopback source=" + name + ".monitor sink=drain latency_msec=20"));
  }
  return modules;
}

// A microphone named `name`, which hears what is played into the sink `feed`.
inline std::string microphoneModule(const std::string& name, const std::string& feed) {
  return "module-remap-source source_name=" + name + " master=" + feed +
         ".monitor channels=1 master_channel_map=mono channel_map=mono";
}

}  // namespace brimlow::fixtures
