// The capture run over the wire: the shell's commands on standard input, packets on standard
// output, until the shell says quit or its input ends.
//
//   rt::Task<void> running = CaptureCommand::run(CaptureCommand::parseOptions(arguments), out);
//   co_await running;
#pragma once

#include "BrimlowHelper/CaptureOptions.h"
#include "BrimlowHelper/WireOut.h"
#include "Platform/Runtime/Task.h"

namespace brimlow::CaptureCommand {

// Returns when the run has quit; throws when the run cannot begin.
rt::Task<void> run(Options options, WireOut& out);

}  // namespace brimlow::CaptureCommand
