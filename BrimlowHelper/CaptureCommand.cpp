#include "BrimlowHelper/CaptureCommand.h"

#include "BrimlowHelper/CaptureService.h"
#include "BrimlowHelper/CommandLoop.h"
#include "Platform/Runtime/RunLoop.h"

namespace brimlow::CaptureCommand {
namespace {

// The one-shot form: the run opens and starts itself from the command line's settings.
OpenRequest oneShotOpen(const Options& options) {
  OpenRequest request;
  request.micUID = options.mic;
  request.transcribe = options.mode != Mode::audio;
  return request;
}

}  // namespace

rt::Task<void> run(Options options, WireOut& out) {
  const bool oneShot = options.frameMs.has_value();
  // Both live until the process ends: the reader thread may still call in after the run.
  auto* service = new CaptureService(options.source, out, oneShot);
  auto* loop = new CommandLoop(*service, out, rt::mainLoop());
  loop->start();
  if (oneShot) {
    rt::Task<void> opening = service->open(oneShotOpen(options));
    co_await opening;
    rt::Task<void> starting = service->start(*options.frameMs, options.mode, 0, {});
    co_await starting;
    if (options.seconds > 0 && !service->quitting()) {
      rt::spawn(rt::mainLoop(), service->stopAfter(options.seconds));
    }
  }
  rt::Task<void> quit = service->quitDone();
  co_await quit;
}

}  // namespace brimlow::CaptureCommand
