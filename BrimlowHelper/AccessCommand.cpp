/*
 * Optionally asks for one permission named by the first argument, then reports the state of both
 * as a line of JSON. run() awaits the request before building the report, so the states are read
 * after the answer. The accessors come in through Access, with system() supplying the real ones.
 */
#include "BrimlowHelper/AccessCommand.h"

#include <nlohmann/json.hpp>

#include "BLCapture/Audio/Permissions.h"
#include "BLCapture/Audio/SystemAudioTap.h"
#include "Platform/Runtime/OneShot.h"

namespace brimlow::AccessCommand {
namespace {

std::string microphoneWord(int status) {
  switch (status) {
    case MicrophoneAccess::notDetermined:
      return "undetermined";
    case MicrophoneAccess::restricted:
    case MicrophoneAccess::denied:
      return "denied";
    case MicrophoneAccess::authorized:
      return "granted";
    default:
      return "unknown";
  }
}

}  // namespace

Access Access::system() {
  return {&MicrophoneAccess::system(), [] { return SystemAudioAccess::loaded(); },
          [] { SystemAudioTap::probePermission(); }};
}

std::string systemAudioPreflight(SystemAudioAccess* systemAudio) {
  // A null pointer means the state can't be read, which is reported apart from a user who has not
  // decided yet.
  if (!systemAudio) return "unknown";
  switch (systemAudio->preflight()) {
    case SystemAudioAccess::granted:
      return "granted";
    case SystemAudioAccess::denied:
      return "denied";
    default:
      return "undetermined";
  }
}

std::string permissionsJSON(MicrophoneAccess& microphone, SystemAudioAccess* systemAudio) {
  // nlohmann's objects keep their keys sorted.
  nlohmann::json report = {{"microphone", microphoneWord(microphone.status())},
                           {"system_audio", systemAudioPreflight(systemAudio)}};
  try {
    return report.dump();
  } catch (...) {
    return "{}";
  }
}

rt::Task<bool> request(SystemAudioAccess* systemAudio, const std::function<void()>& probeTap) {
  // Without the access object there is no answer to wait for, so the tap is probed and the result
  // is false.
  if (!systemAudio) {
    probeTap();
    co_return false;
  }
  rt::OneShot<bool> answer;
  // The callback carries its own copy of `answer`; the coroutine stays suspended until that is
  // settled.
  systemAudio->request([answer](bool granted) { answer.settle(granted); });
  co_return co_await answer;
}

rt::Task<Outcome> run(std::vector<std::string> arguments, Access access) {
  if (!arguments.empty()) {
    const std::string& what = arguments.front();
    if (what == "microphone") {
      rt::Task<bool> asking = Permissions::requestMicrophone(*access.microphone);
      // The returned bool is not used, because permissionsJSON() queries the status again.
      co_await asking;
    } else if (what == "system-audio") {
      rt::Task<bool> asking = request(access.systemAudio(), access.probeTap);
      co_await asking;
    } else {
      // An unknown word stops here, before any request or report. Without arguments this whole
      // block is skipped and only the report is made.
      co_return Outcome{2, "", "access [microphone|system-audio], not " + what + "\n"};
    }
  }
  co_return Outcome{0, permissionsJSON(*access.microphone, access.systemAudio()) + "\n", ""};
}

}  // namespace brimlow::AccessCommand
