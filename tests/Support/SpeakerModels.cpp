/*
 * Makes model files and reference features for speaker tests by running a Python script. Input
 * goes to the script as raw floats in freshly named files under the fixture directory, and results
 * come back as a model path or as floats read from a file. A failed script run or an unusable file
 * throws, so a test doesn't go on with missing data.
 */
#include "Support/SpeakerModels.h"

#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

#include "BLCapture/Transcription/SpeakerEmbedder.h"
#include "Support/SpeechFixtures.h"

namespace brimlow::fixtures {
namespace {

const std::string kScript = BRIMLOW_SOURCE_DIR "/tests/Support/speaker_models.py";

std::filesystem::path freshPath(const std::string& stem, const std::string& extension) {
  // One counter serves every stem and is atomic, so no two calls in this process get the same
  // name, even from different threads.
  static std::atomic<int> next{0};
  return fixtureDirectory() / (stem + "-" + std::to_string(next++) + extension);
}

void python(const std::string& arguments) {
  const std::string command = "/usr/bin/python3 " + kScript + " " + arguments + " >/dev/null 2>&1";
  // The script's own output is discarded, so the exception carries the full command to run by
  // hand.
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

void writeFloats(const std::filesystem::path& path, std::span<const float> values) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<const char*>(values.data()),
            static_cast<std::streamsize>(values.size_bytes()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::vector<float> readFloats(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  // Opened at the end, so the position is the file's size; bytes short of a whole float are
  // dropped, as 10 bytes give 2 values.
  std::vector<float> values(static_cast<size_t>(in.tellg()) / sizeof(float));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(values.data()),
          static_cast<std::streamsize>(values.size() * sizeof(float)));
  return values;
}

}  // namespace

bool speakerModelToolsAvailable() {
  // Python is started once per process and the answer is kept for later calls.
  static const bool available =
      std::system("/usr/bin/python3 -c 'import onnx, numpy' >/dev/null 2>&1") == 0;
  return available;
}

// Builds one centre value per mel bin: the log of the bin's mean square over a clip's frames,
// averaged over the clips. Each clip weighs the same whatever its length: logs of 0 and 2 give 1.
std::filesystem::path voiceModel(const std::vector<std::vector<float>>& centreClips) {
  std::vector<double> centre(SpeakerEmbedder::kMelBins, 0.0);
  for (const auto& clip : centreClips) {
    const std::vector<float> features = SpeakerEmbedder::fbank(clip);
    const size_t frames = features.size() / SpeakerEmbedder::kMelBins;
    if (frames == 0) throw std::runtime_error("a centre clip too short for features");
    for (size_t m = 0; m < SpeakerEmbedder::kMelBins; ++m) {
      double variance = 0;
      for (size_t i = 0; i < frames; ++i) {
        const double v = features[i * SpeakerEmbedder::kMelBins + m];
        variance += v * v;
      }
      // The small constant keeps the log finite for a bin that is zero throughout, at about -13.8.
      centre[m] += std::log(variance / frames + 1e-6) / centreClips.size();
    }
  }
  const std::vector<float> values(centre.begin(), centre.end());
  const auto centrePath = freshPath("centre", ".f32");
  writeFloats(centrePath, values);
  const auto model = freshPath("voice-model", ".onnx");
  python("voice " + model.string() + " " + centrePath.string());
  return model;
}

// The kind serves both as the script's command and as the start of the file name, so it must suit
// both.
std::filesystem::path oddModel(const std::string& kind) {
  const auto model = freshPath(kind + "-model", ".onnx");
  python(kind + " " + model.string());
  return model;
}

std::vector<float> referenceFbank(std::span<const float> samples) {
  const auto in = freshPath("samples", ".f32");
  const auto out = freshPath("fbank", ".f32");
  writeFloats(in, samples);
  python("fbank " + in.string() + " " + out.string());
  return readFloats(out);
}

}  // namespace brimlow::fixtures
