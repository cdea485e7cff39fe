// Tells when the sound server's devices come or go or its default devices change, so that a
// recording can follow the default output or return to a chosen microphone. Holds a connection
// of its own subscribed to the server's events; onChange runs on a thread of its own, outside
// libpulse's lock, once per burst of events. When the server goes away it simply stops.
//
//   auto events = PulseDeviceEvents::watch([queue] { queue->post(recheck); });
//   events.reset();   // joins its thread; never from onChange
#pragma once

#include <functional>
#include <memory>
#include <thread>

#include "Platform/Pulse/PulseConnection.h"

namespace brimlow {

class PulseDeviceEvents {
 public:
  using OnChange = std::function<void()>;

  // Null when the server does not answer.
  static std::unique_ptr<PulseDeviceEvents> watch(OnChange onChange);
  ~PulseDeviceEvents();
  PulseDeviceEvents(const PulseDeviceEvents&) = delete;
  PulseDeviceEvents& operator=(const PulseDeviceEvents&) = delete;

 private:
  PulseDeviceEvents(std::unique_ptr<PulseConnection> connection, OnChange onChange);
  bool subscribe();
  void run();
  // With the lock held: waits for events; false once stopping or the server is gone.
  bool awaitEvents();

  std::unique_ptr<PulseConnection> connection_;
  OnChange onChange_;
  // Guarded by the mainloop lock.
  uint64_t pending_ = 0;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace brimlow
