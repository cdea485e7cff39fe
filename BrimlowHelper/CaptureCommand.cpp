#include "BrimlowHelper/CaptureCommand.h"

#include "BLCapture/Session/CaptureError.h"
#include "BrimlowHelper/CommandLoop.h"
#include "Platform/Runtime/OneShot.h"
#include "Platform/Runtime/RunLoop.h"

namespace brimlow::CaptureCommand {
namespace {

constexpr const char* kUnavailable = "the capture run is not available yet";

// Stands in for the capture service until it exists (to be replaced by it): it speaks the
// protocol, answers every capture command with a failure, and ends the run at quit.
class UnavailableCaptureService final : public CommandTarget {
 public:
  explicit UnavailableCaptureService(WireOut& out) : out_(out) {}

  rt::Task<void> handle(Wire::In command, Wire::Bytes payload) override {
    switch (command) {
      case Wire::In::ping:
        out_.sendPong(payload);
        break;
      case Wire::In::quit:
        quit_.settle();
        break;
      case Wire::In::pause:
      case Wire::In::resume:
      case Wire::In::transcribed:
        break;
      default:
        out_.sendEnded(std::string("failed: ") + kUnavailable);
    }
    co_return;
  }

  void endTranscribedWait(bool) override {}

  rt::OneShot<void> quitDone() const { return quit_; }

 private:
  WireOut& out_;
  rt::OneShot<void> quit_;
};

}  // namespace

rt::Task<void> run(Options options, WireOut& out) {
  if (options.frameMs) throw CaptureError::audio(kUnavailable);
  // Both live until the process ends: the reader thread may still call in after the run.
  auto* service = new UnavailableCaptureService(out);
  auto* loop = new CommandLoop(*service, out, rt::mainLoop());
  loop->start();
  rt::OneShot<void> quit = service->quitDone();
  co_await quit;
}

}  // namespace brimlow::CaptureCommand
