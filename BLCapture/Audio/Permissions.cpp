/*
 * Reports the microphone permission as text and, while it is undecided, asks for it and waits for
 * the answer. The overloads without an argument pass the system's access object to the others.
 */
#include "BLCapture/Audio/Permissions.h"

#include "Platform/Runtime/OneShot.h"

namespace brimlow::Permissions {

std::string microphoneStatus() {
  return microphoneStatus(MicrophoneAccess::system());
}

std::string microphoneStatus(MicrophoneAccess& access) {
  switch (access.status()) {
    case MicrophoneAccess::notDetermined:
      return "not determined";
    case MicrophoneAccess::restricted:
      return "restricted";
    case MicrophoneAccess::denied:
      return "denied";
    case MicrophoneAccess::authorized:
      return "authorized";
    default:
      return "unknown";
  }
}

rt::Task<bool> requestMicrophone() {
  return requestMicrophone(MicrophoneAccess::system());
}

rt::Task<bool> requestMicrophone(MicrophoneAccess& access) {
  switch (access.status()) {
    case MicrophoneAccess::authorized:
      co_return true;
    case MicrophoneAccess::notDetermined: {
      rt::OneShot<bool> answer;
      // The callback holds its own copy of the one-shot; the coroutine stays suspended until
      // settle() delivers the choice.
      access.requestAccess([answer](bool granted) { answer.settle(granted); });
      co_return co_await answer;
    }
    // Denied, restricted and unknown states give false without asking.
    default:
      co_return false;
  }
}

}  // namespace brimlow::Permissions
