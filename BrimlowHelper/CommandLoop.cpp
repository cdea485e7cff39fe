#include "BrimlowHelper/CommandLoop.h"

#include "BrimlowHelper/WireIn.h"

namespace brimlow {

CommandLoop::CommandLoop(CommandTarget& target, WireOut& out, rt::Executor& executor)
    : target_(target), out_(out), executor_(executor) {}

void CommandLoop::start() {
  // A shell that no longer reads what the run writes has gone: the run quits as at the end of
  // its input, and the process ends as it would then.
  out_.onBroken([this] {
    handleIncoming(Wire::In::quit, {});
    WireIn::exitSoon();
  });
  startConsumer();
  WireIn::start([this](Wire::In command,
                       Wire::Bytes payload) { handleIncoming(command, std::move(payload)); },
                [this] { commands_.finish(); });
}

void CommandLoop::start(int fd, std::function<void()> atEnd) {
  startConsumer();
  WireIn::start(
      fd,
      [this](Wire::In command, Wire::Bytes payload) {
        handleIncoming(command, std::move(payload));
      },
      [this, atEnd = std::move(atEnd)] {
        commands_.finish();
        if (atEnd) atEnd();
      });
}

void CommandLoop::handleIncoming(Wire::In command, Wire::Bytes payload) {
  switch (command) {
    case Wire::In::ping:
      out_.sendPong(payload);
      return;
    case Wire::In::transcribed:
      executor_.post([this] { target_.endTranscribedWait(true); });
      return;
    default:
      commands_.push({command, std::move(payload)});
  }
}

void CommandLoop::startConsumer() {
  rt::spawn(executor_, consume());
}

rt::Task<void> CommandLoop::consume() {
  while (auto next = co_await commands_.next()) {
    rt::Task<void> handling = target_.handle(next->first, std::move(next->second));
    co_await handling;
  }
}

}  // namespace brimlow
