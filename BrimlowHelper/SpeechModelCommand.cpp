/*
 * Installs the English speech model and reports its state as JSON lines on out, with details for
 * people on err. run fills in missing Environment hooks, gives installModel a progress callback
 * that writes downloading lines, then ends with a ready, failed or unsupported line. Exceptions
 * from the install become the failed line rather than reaching the caller.
 */
#include "BrimlowHelper/SpeechModelCommand.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "BLCapture/Core/CaptureError.h"
#include "BLCapture/Transcription/DeviceTranscriber.h"
#include "BrimlowHelper/WholeWrite.h"
#include "Platform/Speech/SpeechError.h"

namespace brimlow::SpeechModelCommand {
namespace {

constexpr const char* kFailedReason =
    "The download didn't finish. Check the internet connection and try again.";

// The failure as a developer would print it: its kind and its text.
std::string fullForm(std::exception_ptr failure) {
  // An exception_ptr does not show its type, so it is rethrown to be sorted by the handlers; other
  // kinds get failureText alone.
  try {
    std::rethrow_exception(failure);
  } catch (const CaptureError& error) {
    return "CaptureError(\"" + error.description() + "\")";
  } catch (const speech::SpeechError& error) {
    return std::string("SpeechError(\"") + error.what() + "\")";
  } catch (...) {
    return failureText(failure);
  }
}

void reportUnsupported(const Environment& env, const std::string& reason) {
  const std::optional<std::string> kind = env.machine();
  // An empty kind is read as ARM because machineKind returns nullopt only in ARM builds; the JSON
  // then has no "machine" key.
  const std::string machine = !kind                ? "an ARM computer"
                              : *kind == "virtual" ? "a virtual machine"
                                                   : "an x86-64 computer";
  env.err("speech-model: unsupported: " + reason + "; this is " + machine + "\n");
  nlohmann::json state = {{"state", "unsupported"}};
  if (kind) state["machine"] = *kind;
  env.out(stateLine(state));
}

}  // namespace

std::string stateLine(const nlohmann::json& state) {
  // Bytes that are not valid UTF-8 are replaced, since the default handler would throw; the
  // negative indent keeps the object on one line.
  return state.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

std::optional<std::string> machineKind() {
  std::ifstream cpuinfo("/proc/cpuinfo");
  std::string line;
  while (std::getline(cpuinfo, line)) {
    // Only the first flags line is read; the loop breaks after it.
    if (line.rfind("flags", 0) != 0) continue;
    std::istringstream flags(line.substr(line.find(':') + 1));
    std::string flag;
    while (flags >> flag) {
      // x86 processors show this flag when running under a hypervisor.
      if (flag == "hypervisor") return "virtual";
    }
    break;
  }
#if defined(__aarch64__)
  return std::nullopt;
#else
  return "intel";
#endif
}

rt::Task<void> run(Environment env) {
  if (!env.out) env.out = [](std::string line) { writeWhole(STDOUT_FILENO, line); };
  if (!env.err) env.err = [](std::string line) { writeWhole(STDERR_FILENO, line); };
  if (!env.machine) env.machine = machineKind;
  speech::SpeechEngine& engine = env.engine ? *env.engine : speech::defaultSpeechEngine();
  // The progress callback owns a copy of the sink, so it does not depend on env.
  auto out = env.out;
  auto progress = [out](int64_t completed, int64_t total) {
    // Negative counts go out as 0, so a total of -1 reads as 0.
    out(stateLine({{"state", "downloading"},
                   {"completed", std::max<int64_t>(completed, 0)},
                   {"total", std::max<int64_t>(total, 0)}}));
  };
  std::exception_ptr failure;
  DeviceTranscriber::ModelStanding standing = DeviceTranscriber::ModelStanding::unsupported;
  try {
    rt::Task<DeviceTranscriber::ModelStanding> installing =
        DeviceTranscriber::installModel("en-US", env.every, progress, engine);
    standing = co_await installing;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    env.err("speech-model: " + failureText(failure) + " (" + fullForm(failure) + ")\n");
    // The same sentence goes out whatever the cause; the actual error is only on err.
    env.out(stateLine({{"state", "failed"}, {"reason", kFailedReason}}));
  } else if (standing == DeviceTranscriber::ModelStanding::ready) {
    env.out(stateLine({{"state", "ready"}}));
  } else {
    reportUnsupported(env, engine.isAvailable()
                               ? "pocketsphinx offers no English model for this computer"
                               : "pocketsphinx is not available on this system");
  }
}

}  // namespace brimlow::SpeechModelCommand
