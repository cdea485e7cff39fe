// Test doubles for channel pipeline tests: a scripted transcriber that records every call, a
// timer fired by hand, and an event log. The pipeline calls them on its queue; tests read
// them after a synchronous read of the pipeline (which waits for the queue).
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "BLCapture/Core/ChannelTranscriber.h"
#include "BLCapture/Session/ChannelPipeline.h"
#include "Support/ManualClock.h"

namespace brimlow::testing {

class FakeTranscriber : public ChannelTranscriber {
 public:
  struct Fed {
    int64_t t;
    bool speech;
    bool operator==(const Fed&) const = default;
  };

  FakeTranscriber(bool givesWords, bool labels) : givesWords_(givesWords), labels_(labels) {}

  // What the transcriber answers; set between pipeline calls.
  std::string soFar;
  std::optional<HeardVoice> heard;
  bool judged = true;
  std::map<int64_t, std::string> since;  // wordsSince(position)

  // What it was told.
  std::vector<Fed> fed;
  std::vector<int64_t> resumedAfter;
  std::vector<int64_t> quietFor;
  int utteranceEnds = 0;
  std::function<void(std::string)> onWords;

  void start(int64_t, OnLine, OnVoiceLabel) override {}
  rt::Task<void> finish() override { co_return; }
  void feed(std::span<const float> samples, int64_t t) override { feed(samples, t, false); }
  void feed(std::span<const float>, int64_t t, bool speech) override { fed.push_back({t, speech}); }
  void endUtterance() override { utteranceEnds += 1; }
  std::string wordsSoFar() override { return soFar; }
  bool givesWordsSoFar() override { return givesWords_; }
  void setOnWords(std::function<void(std::string)> callback) override { onWords = callback; }
  bool labelsVoices() override { return labels_; }
  std::optional<std::string> speakerNow() override { return std::nullopt; }
  void speechResumed(int64_t afterMs) override { resumedAfter.push_back(afterMs); }
  void quiet(int64_t forMs) override { quietFor.push_back(forMs); }
  std::optional<HeardVoice> heardVoice() override { return heard; }
  std::string wordsSince(int64_t position) override {
    auto found = since.find(position);
    return found == since.end() ? "" : found->second;
  }
  bool judgedYet() override { return judged; }

 private:
  bool givesWords_;
  bool labels_;
};

// Every event of one pipeline, in order; filled on the pipeline's queue.
struct EventLog {
  std::vector<ChannelEvent> events;

  ChannelPipeline::OnEvent sink() {
    return [this](const ChannelEvent& event) { events.push_back(event); };
  }
  template <typename Kind>
  std::vector<Kind> all() const {
    std::vector<Kind> found;
    for (const ChannelEvent& event : events)
      if (auto* kind = std::get_if<Kind>(&event)) found.push_back(*kind);
    return found;
  }
  void clear() { events.clear(); }
};

}  // namespace brimlow::testing
