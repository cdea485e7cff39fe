// The reason a recording reports when its own device went away while the sound server stayed:
// the recording never moves to another device by itself, so its owner decides where to go.
//
//   if (reason == kDeviceGone) followDevices(); else waitForTheServer();
#pragma once

namespace brimlow {

inline constexpr char kDeviceGone[] = "the device is gone";

}  // namespace brimlow
