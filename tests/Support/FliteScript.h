// A scripted recording of known flite sentences at known places: silence first, then each
// sentence with a gap of exact zeros after it (joined and padded by sox), so a test can check
// both the words a recogniser heard and where it heard them.
//
//   auto script = fixtures::fliteScript(fixtures::meetingSentences(), {.sampleRate = 16000});
//   feed(script.samples);
//   for (const auto& line : script.lines)
//     EXPECT_NEAR(firstWordStart(line), line.onsetSeconds(script.sampleRate), 0.06);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimlow::fixtures {

struct ScriptLine {
  std::string text;
  std::string voice = "slt";  // slt, awb, rms, kal16
};

struct ScriptLayout {
  int sampleRate = 16000;
  double leadSeconds = 0.5;  // zeros before the first sentence
  double gapSeconds = 1.0;   // zeros after every sentence (so also after the last)
};

struct FliteScript {
  struct Line {
    std::string text;
    std::string voice;
    int64_t start = 0;  // where the sentence's own recording begins (samples)
    int64_t onset = 0;  // where its first word begins: the first sample well above flite's hiss
    int64_t end = 0;    // where its recording ends and the gap of zeros begins

    double onsetSeconds(int rate) const { return double(onset) / rate; }
  };

  int sampleRate = 16000;
  std::vector<float> samples;  // mono
  std::vector<Line> lines;
  std::string path;  // the WAV (mono 32-bit float), for tools that want a file
};

// Three sentences in three voices that the general English model hears almost without fault.
std::vector<ScriptLine> meetingSentences();

// Made on first request per distinct script and cached for the process; throws
// std::runtime_error when a tool fails (check speechToolsAvailable() first).
FliteScript fliteScript(const std::vector<ScriptLine>& lines, ScriptLayout layout = {});

// Index of the first sample whose magnitude reaches `floor`, or samples.size().
int64_t firstSound(const std::vector<float>& samples, float floor = 0.02f);

}  // namespace brimlow::fixtures
