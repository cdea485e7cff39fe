// The "access" command: reports the microphone and system-audio permissions as one JSON line,
// after asking for one of them when named. Linux asks no one, so a request answers at once;
// the system-audio state is "unknown" when there is no sound to record at all.
//
//   rt::Task<AccessCommand::Outcome> running = AccessCommand::run({"microphone"}, access);
//   AccessCommand::Outcome done = co_await running;
//   writeWhole(STDOUT_FILENO, done.out);   // {"microphone":"granted","system_audio":"granted"}
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Platform/Permissions/MicrophoneAccess.h"
#include "Platform/Permissions/SystemAudioAccess.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::AccessCommand {

// What the command reads and asks through.
struct Access {
  MicrophoneAccess* microphone = nullptr;
  // The system-audio hold, taken on first use; null when it cannot be had.
  std::function<SystemAudioAccess*()> systemAudio;
  // Makes and drops a tap, which is what makes the system ask when there is no hold.
  std::function<void()> probeTap;

  static Access system();
};

struct Outcome {
  int code = 0;
  std::string out;
  std::string err;
};

// `arguments`: what follows the command word; only the first counts.
rt::Task<Outcome> run(std::vector<std::string> arguments, Access access);

// {"microphone":…,"system_audio":…}, keys sorted.
std::string permissionsJSON(MicrophoneAccess& microphone, SystemAudioAccess* systemAudio);
// "granted", "denied", "undetermined", or "unknown" without a hold.
std::string systemAudioPreflight(SystemAudioAccess* systemAudio);
// Whether the user allowed it; without a hold the tap probe asks and the answer is false.
rt::Task<bool> request(SystemAudioAccess* systemAudio, const std::function<void()>& probeTap);

}  // namespace brimlow::AccessCommand
