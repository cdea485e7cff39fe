/*
 * Picks the command by its first word and turns its result into an exit code. The synchronous
 * tools return their code through run. The asynchronous commands become a coroutine that
 * runOnMainLoop spawns before it gives the main thread to the loop; each coroutine ends the
 * process itself, because finishing would leave the loop running. Capture reports failures as
 * packets through the WireOut, while transcribe writes them to standard error.
 */
#include "BrimlowHelper/EntryPoint.h"

#include <signal.h>
#include <unistd.h>

#include <exception>
#include <span>

#include "BLCapture/Core/CaptureError.h"
#include "BrimlowHelper/AccessCommand.h"
#include "BrimlowHelper/CaptureCommand.h"
#include "BrimlowHelper/ProcessExit.h"
#include "BrimlowHelper/SpeechModelCommand.h"
#include "BrimlowHelper/ToolCommands.h"
#include "BrimlowHelper/TranscribeCommand.h"
#include "BrimlowHelper/WholeWrite.h"
#include "Platform/Runtime/RunLoop.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::EntryPoint {
namespace {

constexpr std::string_view kUsage =
    "BrimlowHelper capture [--source devices|file:<wav>[,<wav>]|synthetic] [--mic uid]   (the "
    "shell's commands over stdin)\n"
    "BrimlowHelper capture \xE2\x80\xA6 --frame-ms n [--mode audio|text|text-keep] [--seconds n]   "
    "   (one run, at once)\n"
    "BrimlowHelper transcribe <wav> [--speed n] [--seconds n] [--start s]\n"
    "BrimlowHelper inputs\n"
    "BrimlowHelper permissions\n"
    "BrimlowHelper access [microphone|system-audio]\n"
    "BrimlowHelper speech-model\n"
    "BrimlowHelper clock\n";

using Arguments = std::vector<std::string>;

// Needs at least one argument; run ensures this, since an empty list matches no command word.
Arguments afterCommandWord(const Arguments& arguments) {
  return Arguments(arguments.begin() + 1, arguments.end());
}

// The log line goes out before the ended packet, so the reason is on its way when the run is
// declared over.
[[noreturn]] void captureFailed(WireOut& out, const std::string& description) {
  out.log("capture failed: " + description);
  out.sendEnded("failed: " + description);
  exitProcess(1);
}

// The arguments are taken by value so that they live in the coroutine's frame, but out is a
// reference used again after the await and must outlive the run.
rt::Task<void> capture(Arguments arguments, WireOut& out) {
  CaptureCommand::Options options;
  try {
    options = CaptureCommand::parseOptions(afterCommandWord(arguments));
  } catch (...) {
    // Options that cannot be parsed end like a failed run: a "failed: " ended packet and exit code
    // 1.
    captureFailed(out, failureText(std::current_exception()));
  }
  std::exception_ptr failure;
  try {
    rt::Task<void> running = CaptureCommand::run(std::move(options), out);
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) captureFailed(out, failureText(failure));
  exitProcess(0);
}

rt::Task<void> access(Arguments arguments) {
  rt::Task<AccessCommand::Outcome> running =
      AccessCommand::run(afterCommandWord(arguments), AccessCommand::Access::system());
  AccessCommand::Outcome done = co_await running;
  // Both texts are written before the exit, and the outcome's own code becomes the process's.
  writeWhole(STDOUT_FILENO, done.out);
  writeWhole(STDERR_FILENO, done.err);
  exitProcess(done.code);
}

rt::Task<void> transcribe(Arguments arguments) {
  std::exception_ptr failure;
  try {
    rt::Task<void> running = TranscribeCommand::run(afterCommandWord(arguments));
    co_await running;
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    writeWhole(STDERR_FILENO, "transcribe failed: " + failureText(failure) + "\n");
    // A failed transcription exits with 2, where a failed capture exits with 1.
    exitProcess(2);
  }
  exitProcess(0);
}

rt::Task<void> speechModel() {
  rt::Task<void> running = SpeechModelCommand::run({});
  co_await running;
  exitProcess(0);
}

// Being noreturn, it lets run go from one command test to the next without a return after each
// call.
[[noreturn]] void runOnMainLoop(rt::Task<void> task) {
  rt::spawn(rt::mainLoop(), std::move(task));
  rt::mainLoop().run();
  exitProcess(0);  // the loop is never told to quit; the task ends the process
}

}  // namespace

std::string_view usage() {
  return kUsage;
}

int run(Arguments arguments, WireOut& out) {
  // A shell that goes away must not kill the process mid-write; writes see EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // A copy, not a reference, because the arguments are moved into the coroutine while the word is
  // still being compared.
  const std::string command = arguments.empty() ? std::string() : arguments.front();
  if (command == "capture") runOnMainLoop(capture(std::move(arguments), out));
  if (command == "access") runOnMainLoop(access(std::move(arguments)));
  if (command == "transcribe") runOnMainLoop(transcribe(std::move(arguments)));
  if (command == "speech-model") runOnMainLoop(speechModel());
  if (command == "inputs") return ToolCommands::inputs();
  if (command == "permissions") return ToolCommands::permissions();
  if (command == "clock") return ToolCommands::clock();
  // A missing or unknown word gets the usage on standard error, leaving standard output empty.
  writeWhole(STDERR_FILENO, kUsage);
  return 2;
}

}  // namespace brimlow::EntryPoint
