// Shared by the voice benchmarks: the test speaker model of tests/Support/speaker_models.py
// (no real one can be fetched here), and the process's CPU time and resident memory.
//
//   static const auto model = bench::testSpeakerModel();   // null without python3-onnx
//   const double cpu = bench::processCpuSeconds();
//   state.counters["rss_MB"] = bench::residentMB();
#pragma once

#include <time.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "Support/SpeakerModels.h"

namespace brimlow::bench {

inline double processCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) * 1e-9;
}

inline double residentMB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024;
  }
  return 0;
}

// Centred on the given 16 kHz clips (best some of each voice to tell apart), or on nothing;
// null when python3-onnx cannot write it.
inline std::shared_ptr<const SpeakerEmbedder> testSpeakerModel(
    const std::vector<std::vector<float>>& centreClips = {}) {
  if (!fixtures::speakerModelToolsAvailable()) return nullptr;
  try {
    return std::make_shared<const SpeakerEmbedder>(fixtures::voiceModel(centreClips));
  } catch (...) {
    return nullptr;
  }
}

}  // namespace brimlow::bench
