#include "BrimlowHelper/TranscriberChoice.h"

#include <utility>

#include "BLCapture/Session/CaptureError.h"
#include "BrimlowHelper/RelayTranscriber.h"

namespace brimlow {
namespace {

constexpr const char* kRelaySentence =
    "the app's own transcriber on both channels, the gate's frames sent up at 16 kHz; the voices "
    "marked there";
// No on-device transcriber is built in: an open that asks for one says so, and a text mode
// can run only over the shell's own transcriber.
constexpr const char* kNoOnDeviceTranscriber =
    "this Mac cannot transcribe: this macOS has no on-device transcriber";
constexpr const char* kTextModeNeedsTranscriber =
    "Text mode needs an on-device transcriber, and this system has none.";

}  // namespace

TranscriberChoice::TranscriberChoice(WireOut& out) : out_(out) {}

rt::Task<TranscriberChoice::Answer> TranscriberChoice::prepare(const std::optional<VoicesRequest>&,
                                                               bool relay) {
  prepared_.reset();
  labeler_.reset();
  relaying_ = relay;
  if (relay) {
    prepared_ = makeRelayTranscribers();
    co_return Answer{true, {}, kRelaySentence};
  }
  co_return Answer{false, {}, kNoOnDeviceTranscriber};
}

rt::Task<TranscriberChoice::Transcribers> TranscriberChoice::make() {
  if (!relaying_) throw CaptureError::audio(kTextModeNeedsTranscriber);
  co_return makeRelayTranscribers();
}

TranscriberChoice::Transcribers TranscriberChoice::takePrepared() {
  Transcribers taken = prepared_ ? std::move(*prepared_) : Transcribers{};
  prepared_.reset();
  return taken;
}

std::vector<WordlessFinals> TranscriberChoice::readFinals() {
  std::vector<WordlessFinals> readings;
  for (const auto& read : std::exchange(wordlessFinals_, {})) readings.push_back(read());
  return readings;
}

void TranscriberChoice::clear() {
  prepared_.reset();
  labeler_.reset();
  relaying_ = false;
}

TranscriberChoice::Transcribers TranscriberChoice::makeRelayTranscribers() {
  return {std::make_shared<RelayTranscriber>(out_), std::make_shared<RelayTranscriber>(out_)};
}

}  // namespace brimlow
