// The open, start and switch-microphone payload readers over any bytes: they never fail, and
// what they hand on keeps its promises.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <span>

#include "BrimlowHelper/CommandPayloads.h"
#include "BrimlowHelper/Wire.h"

// Feeds one parsed object to all three readers, whatever command it resembles. An abort is how a
// broken promise reaches the fuzzer; a thrown exception would also end the run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  nlohmann::json object = brimlow::payloadObject(std::span(data, size));
  if (!object.is_object()) std::abort();

  brimlow::OpenRequest open = brimlow::openRequestFromJSON(object);
  // The value may be absent, but when present it lies within 300 to 1000, both ends included.
  if (open.otherSideQuietMs && (*open.otherSideQuietMs < 300 || *open.otherSideQuietMs > 1000)) {
    std::abort();
  }
  if (open.voices) {
    if (open.voices->modelPath.empty() || open.voices->firstVoice < 1 ||
        open.voices->print.vector.empty()) {
      std::abort();
    }
  }

  if (auto start = brimlow::startArgumentsFromJSON(object)) {
    bool refused = brimlow::wireProblem(*start).has_value();
    bool fits = brimlow::Wire::fitsU32(start->frameMs) && start->startMs <= brimlow::Wire::kU32Max;
    for (const auto& [channel, seq] : start->startSeqs) fits = fits && brimlow::Wire::fitsU32(seq);
    // The two flags must be opposites: equal means wireProblem either refused arguments that fit
    // or passed some that don't.
    if (refused == fits) std::abort();
  }

  // This reader returns no optional, so the same check runs for every input.
  brimlow::SwitchMicrophoneArguments change = brimlow::switchMicrophoneArgumentsFromJSON(object);
  bool refused = brimlow::wireProblem(change).has_value();
  bool fits = change.startMs <= brimlow::Wire::kU32Max;
  for (const auto& [channel, seq] : change.startSeqs) fits = fits && brimlow::Wire::fitsU32(seq);
  if (refused == fits) std::abort();
  return 0;
}
