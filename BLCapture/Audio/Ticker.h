// A repeating timer for sources that play in real time: calls its tick at once and then every
// period at absolute deadlines (no drift), on one thread of its own. Sources take a factory so
// tests can drive the ticks by hand.
//
//   std::unique_ptr<Ticker> ticker = Ticker::thread("file source");
//   ticker->start(std::chrono::milliseconds(20), [] { deliverWhatIsDue(); });
//   ticker->stop();   // after it returns no tick runs (from a tick: none after this one)
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace brimlow {

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual void start(std::chrono::nanoseconds period, std::function<void()> tick) = 0;
  virtual void stop() = 0;

  // A ticker on a thread of its own, named `name` (at most 15 characters are kept).
  static std::unique_ptr<Ticker> thread(std::string name);
};

}  // namespace brimlow
