// The microphone permission as the commands and the capture service read and ask for it.
// The overloads taking MicrophoneAccess use it instead of the system's.
//
//   log("microphone permission before the ask: " + Permissions::microphoneStatus());
//   rt::Task<bool> asking = Permissions::requestMicrophone();
//   if (!co_await asking) throw CaptureError::microphoneDenied();
#pragma once

#include <string>

#include "Platform/Permissions/MicrophoneAccess.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::Permissions {

// "not determined", "restricted", "denied", "authorized" or "unknown".
std::string microphoneStatus();
std::string microphoneStatus(MicrophoneAccess& access);

// Whether the microphone may be used; asks the user only while nothing is decided.
rt::Task<bool> requestMicrophone();
rt::Task<bool> requestMicrophone(MicrophoneAccess& access);

}  // namespace brimlow::Permissions
