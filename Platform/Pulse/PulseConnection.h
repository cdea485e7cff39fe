// One connection to the sound server (libpulse) with its own mainloop thread, and the few
// questions the device layers ask it: the server's defaults, the sources and a sink's monitor.
// Every failure is a negative PulseAudio error number (-PA_ERR_...), the "status" of our
// error texts; nothing here throws.
//
//   int32_t status = 0;
//   auto connection = PulseConnection::open("BrimlowHelper", &status);
//   if (!connection) return status;
//   auto server = connection->serverInfo();
#pragma once

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brimlow {

struct PulseServerInfo {
  std::string defaultSinkName;
  std::string defaultSourceName;
};

struct PulseSourceInfo {
  uint32_t index = 0;
  std::string name;
  std::string description;
  double sampleRate = 0;
  uint32_t channelCount = 0;
  // Average channel volume over PA_VOLUME_NORM, and the first channel's alone.
  float averageVolume = 0;
  float firstChannelVolume = 0;
  bool muted = false;
  bool isMonitor = false;
};

struct PulseSinkInfo {
  uint32_t index = 0;
  std::string name;
  std::string monitorSourceName;
  double sampleRate = 0;
  uint32_t channelCount = 0;
};

class PulseConnection {
 public:
  static constexpr std::chrono::milliseconds kTimeout{5000};

  // Connects to the server the environment names (never spawns one); null on failure, with
  // the negative error number in *status.
  static std::unique_ptr<PulseConnection> open(const std::string& clientName, int32_t* status);
  ~PulseConnection();
  PulseConnection(const PulseConnection&) = delete;
  PulseConnection& operator=(const PulseConnection&) = delete;

  // Each waits at most kTimeout; absent on failure, with lastError() telling why.
  std::optional<PulseServerInfo> serverInfo();
  std::optional<std::vector<PulseSourceInfo>> sources();
  std::optional<PulseSourceInfo> source(uint32_t index);
  std::optional<PulseSourceInfo> source(const std::string& name);
  std::optional<PulseSinkInfo> sink(const std::string& name);
  std::optional<PulseSinkInfo> sink(uint32_t index);
  // This client's index on the server.
  std::optional<uint32_t> clientIndex();

  // -pa_context_errno(), or -PA_ERR_TIMEOUT after a wait that ran out.
  int32_t lastError() const;
  bool isAlive() const;

  pa_threaded_mainloop* mainloop() const { return mainloop_; }
  pa_context* context() const { return context_; }

  // Holds the mainloop lock; every pa_ call outside the mainloop thread needs it.
  class Lock {
   public:
    explicit Lock(const PulseConnection& connection);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* mainloop_;
  };

  // With the lock held: waits on the mainloop's signal until `done` or the time-out.
  bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = kTimeout);
  // With the lock held: waits for an operation; cancels it when the time runs out.
  bool finish(pa_operation* operation);

 private:
  PulseConnection() = default;
  int32_t connect(const std::string& clientName);

  pa_threaded_mainloop* mainloop_ = nullptr;
  pa_context* context_ = nullptr;
  bool timedOut_ = false;
};

}  // namespace brimlow
