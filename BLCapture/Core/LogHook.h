// A module-level diagnostics hook: an optional callback taking one line of text. Lines are
// dropped until it is set; it is replaced, never cleared. Safe to set and send from any
// thread; the callback runs outside the hook's lock.
//
//   LogHook MicrophoneSource::log;                 // one per module
//   MicrophoneSource::log.set([](const std::string& line) { sendLog(line); });
//   if (log.isSet()) log("mic format: ...");
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

namespace brimlow {

class LogHook {
 public:
  using Callback = std::function<void(const std::string& line)>;

  void set(Callback callback) {
    auto shared = std::make_shared<const Callback>(std::move(callback));
    std::lock_guard lock(mutex_);
    callback_ = std::move(shared);
  }

  bool isSet() const { return current() != nullptr; }

  void operator()(const std::string& line) const {
    if (auto callback = current(); callback && *callback) (*callback)(line);
  }

 private:
  std::shared_ptr<const Callback> current() const {
    std::lock_guard lock(mutex_);
    return callback_;
  }

  mutable std::mutex mutex_;
  std::shared_ptr<const Callback> callback_;
};

}  // namespace brimlow
