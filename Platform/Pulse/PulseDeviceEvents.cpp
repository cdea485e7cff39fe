/*
 * Turns the server's subscription events into onChange_ calls on a separate thread. The subscribe
 * callback, on the mainloop thread, counts relevant events in pending_ and signals; run() sleeps
 * in awaitEvents() until there are some, then calls out with the lock released. The mainloop lock
 * guards pending_ and stopping_.
 */
#include "Platform/Pulse/PulseDeviceEvents.h"

#include <pthread.h>

namespace brimlow {

namespace {

// Devices that come or go and the server's defaults; volume and mute changes do not count.
bool matters(pa_subscription_event_type_t event) {
  const auto facility = event & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
  const auto type = event & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
  // A new default device arrives as a change of the server itself, so this test comes before the
  // one that drops changes.
  if (facility == PA_SUBSCRIPTION_EVENT_SERVER) return true;
  return (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE) &&
         type != PA_SUBSCRIPTION_EVENT_CHANGE;
}

}  // namespace

std::unique_ptr<PulseDeviceEvents> PulseDeviceEvents::watch(OnChange onChange) {
  int32_t status = 0;
  auto connection = PulseConnection::open("BrimlowHelper devices watch", &status);
  if (!connection) return nullptr;
  std::unique_ptr<PulseDeviceEvents> events(
      new PulseDeviceEvents(std::move(connection), std::move(onChange)));
  if (!events->subscribe()) return nullptr;
  events->thread_ = std::thread([raw = events.get()] { raw->run(); });
  return events;
}

PulseDeviceEvents::PulseDeviceEvents(std::unique_ptr<PulseConnection> connection, OnChange onChange)
    : connection_(std::move(connection)), onChange_(std::move(onChange)) {}

PulseDeviceEvents::~PulseDeviceEvents() {
  {
    PulseConnection::Lock lock(*connection_);
    // Set and signalled under the lock, so the thread cannot miss it between its check and its
    // wait.
    stopping_ = true;
    pa_context_set_subscribe_callback(connection_->context(), nullptr, nullptr);
    pa_threaded_mainloop_signal(connection_->mainloop(), 0);
  }
  // Joined after the lock is released, since the thread must take it again to leave its wait.
  if (thread_.joinable()) thread_.join();
}

bool PulseDeviceEvents::subscribe() {
  PulseConnection::Lock lock(*connection_);
  pa_context_set_subscribe_callback(
      connection_->context(),
      [](pa_context*, pa_subscription_event_type_t event, uint32_t, void* user) {
        auto* self = static_cast<PulseDeviceEvents*>(user);
        if (!matters(event)) return;
        ++self->pending_;
        pa_threaded_mainloop_signal(self->connection_->mainloop(), 0);
      },
      this);
  auto done = [](pa_context*, int, void* mainloop) {
    pa_threaded_mainloop_signal(static_cast<pa_threaded_mainloop*>(mainloop), 0);
  };
  const auto mask = pa_subscription_mask_t(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                           PA_SUBSCRIPTION_MASK_SERVER);
  return connection_->finish(
      pa_context_subscribe(connection_->context(), mask, done, connection_->mainloop()));
}

bool PulseDeviceEvents::awaitEvents() {
  for (;;) {
    if (stopping_ || pa_context_get_state(connection_->context()) != PA_CONTEXT_READY) {
      return false;
    }
    if (pending_ > 0) {
      // Clearing the whole count turns, say, three waiting events into one call.
      pending_ = 0;
      return true;
    }
    // The wait releases the lock while it sleeps. A lost connection wakes it too, through the
    // state callback PulseConnection::connect() set.
    pa_threaded_mainloop_wait(connection_->mainloop());
  }
}

void PulseDeviceEvents::run() {
  pthread_setname_np(pthread_self(), "device events");
  for (;;) {
    {
      PulseConnection::Lock lock(*connection_);
      if (!awaitEvents()) return;
    }
    // Events that arrive during this call raise pending_ again and lead to another call.
    onChange_();
  }
}

}  // namespace brimlow
