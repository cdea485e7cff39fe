// The "speech-model" command: makes sure the on-device speech model for US English is
// installed, downloading it when missing, and tells its caller how that goes as JSON lines on
// standard output: any number of "downloading" lines, then exactly one "ready", "unsupported"
// or "failed" line. Its reasons go to standard error; the command always exits with 0.
//
//   rt::Task<void> running = SpeechModelCommand::run({});   // the process's engine and outputs
//   co_await running;
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/Runtime/Task.h"
#include "Platform/Speech/SpeechEngine.h"

namespace brimlow::SpeechModelCommand {

struct Environment {
  speech::SpeechEngine* engine = nullptr;               // nullptr: the process's own
  std::function<void(std::string)> out;                 // one whole line per call; nullptr: stdout
  std::function<void(std::string)> err;                 // nullptr: stderr
  std::function<std::optional<std::string>()> machine;  // nullptr: machineKind()
  std::chrono::nanoseconds every = std::chrono::milliseconds(500);
};

// Never fails: every outcome ends in one final line.
rt::Task<void> run(Environment environment);

// "virtual" when the processor reports a hypervisor, "intel" on other x86 machines, none on
// ARM machines.
std::optional<std::string> machineKind();

// Compact, keys sorted, and a line break.
std::string stateLine(const nlohmann::json& state);

}  // namespace brimlow::SpeechModelCommand
