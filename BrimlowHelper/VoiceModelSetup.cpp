#include "BrimlowHelper/VoiceModelSetup.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include "Platform/Runtime/OneShot.h"

namespace brimlow {
namespace {

enum class PathHolds { nothing, aFile, somethingElse };

// Anything but a regular file (a FIFO above all, which could block a load for ever) is there
// but cannot be a model: it is turned away before a load is tried.
PathHolds whatIsAt(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return PathHolds::nothing;
  return S_ISREG(info.st_mode) ? PathHolds::aFile : PathHolds::somethingElse;
}

std::string absolutePath(const std::string& path) {
  std::error_code error;
  std::filesystem::path absolute = std::filesystem::absolute(path, error);
  return error ? path : absolute.lexically_normal().string();
}

}  // namespace

VoiceModelSetup::VoiceModelSetup(Log log) : log_(std::move(log)) {}

std::string VoiceModelSetup::labelledClause() {
  return "the microphone's lines marked by your voice print";
}

std::string VoiceModelSetup::printDoesNotFit(size_t printLength, size_t modelLength) {
  return "the voice print has " + std::to_string(printLength) +
         " values where the voice model gives " + std::to_string(modelLength);
}

std::string VoiceModelSetup::unlabelledClause(const std::string& reason) {
  return "the microphone's lines not marked by voice (" + reason + ")";
}

rt::Task<VoiceModelSetup::Outcome> VoiceModelSetup::labelerFor(
    std::optional<VoicesRequest> voices) {
  // A print with no direction (a value not finite, all zeros) scores nothing: as good as none.
  if (!voices || !Embeddings::hasDirection(voices->print.vector)) co_return Outcome{{}, kNoPrint};
  if (voices->channel != 0) co_return Outcome{{}, kOnlyMicrophone};

  const std::string path = absolutePath(voices->modelPath);
  switch (whatIsAt(path)) {
    case PathHolds::nothing:
      co_return Outcome{{}, kNotHere};
    case PathHolds::somethingElse:
      co_return Outcome{{}, kWouldNotLoad};
    case PathHolds::aFile:
      break;
  }
  std::shared_ptr<const SpeakerEmbedder> model;
  if (cached_ && cachedPath_ == path) {
    model = cached_;
  } else {
    rt::Task<std::shared_ptr<const SpeakerEmbedder>> loading = load(path);
    model = co_await loading;
    if (!model) co_return Outcome{{}, kWouldNotLoad};
    cachedPath_ = path;
    cached_ = model;
    if (log_) log_("voice: the voice model loaded");
  }
  if (std::optional<size_t> length = model->outputLength();
      length && *length != voices->print.vector.size()) {
    co_return Outcome{{}, printDoesNotFit(voices->print.vector.size(), *length)};
  }

  SpeakerLabeler::Settings settings{.firstVoice = voices->firstVoice,
                                    .minimumSeconds = 1.0,
                                    .joinThreshold = 0.45f,
                                    .shortJoinThreshold = voices->shortJoinThreshold,
                                    .headStart = 0.15f,
                                    .mergeAt = voices->mergeAt,
                                    .followSeconds = voices->followSeconds,
                                    .vetoMargin = 0.3f,
                                    .mergeScoreGap = 0.2f};
  // The labeller's operation holds its own reference: a later load from another path may
  // replace the cache while this labeller still embeds.
  co_return Outcome{
      std::make_shared<SpeakerLabeler>(SpeakerEmbedder::operation(model), voices->print, settings),
      {}};
}

rt::Task<std::shared_ptr<const SpeakerEmbedder>> VoiceModelSetup::load(std::string path) {
  rt::OneShot<std::shared_ptr<const SpeakerEmbedder>> loaded;
  // A thread of its own: loading is long, blocking work that must not hold up the main loop
  // or a pool thread.
  std::thread([loaded, path] {
    std::shared_ptr<const SpeakerEmbedder> model;
    try {
      model = std::make_shared<const SpeakerEmbedder>(path);
    } catch (...) {
      // Any failure is the same to the shell: the model would not load.
    }
    loaded.settle(std::move(model));
  }).detach();
  std::shared_ptr<const SpeakerEmbedder> model = co_await loaded;
  co_return model;
}

}  // namespace brimlow
