// Speech made at test time with espeak-ng and sox: 48 kHz mono float phrases, optionally
// joined by exact stretches of silence, for tests that need real voice.
//
//   std::vector<float> speech = localSpeech({"Hello there.", "How are you?"}, 1000);
#pragma once

#include <sndfile.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace brimlow::testing {

inline std::vector<float> readWav(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
  if (file == nullptr || info.channels != 1 || info.samplerate != 48000)
    throw std::runtime_error("unreadable fixture " + path.string());
  std::vector<float> samples(static_cast<size_t>(info.frames));
  sf_readf_float(file, samples.data(), info.frames);
  sf_close(file);
  return samples;
}

// One phrase spoken by espeak-ng (`-v en-us -s 160`), as 48 kHz mono float.
inline std::vector<float> speakPhrase(const std::string& phrase) {
  char pattern[] = "/tmp/brimlow-speech-XXXXXX";
  const std::filesystem::path dir = mkdtemp(pattern);
  const auto spoken = dir / "spoken.wav", converted = dir / "speech48.wav";
  std::FILE* text = std::fopen((dir / "phrase.txt").c_str(), "w");
  std::fputs(phrase.c_str(), text);
  std::fclose(text);
  const std::string command = "espeak-ng -v en-us -s 160 -f " + (dir / "phrase.txt").string() +
                              " -w " + spoken.string() + " && sox " + spoken.string() +
                              " -r 48000 -c 1 -e floating-point -b 32 " + converted.string() +
                              " rate -v";
  const int status = std::system(command.c_str());
  std::vector<float> samples;
  if (status == 0) samples = readWav(converted);
  std::filesystem::remove_all(dir);
  if (status != 0) throw std::runtime_error("espeak-ng or sox failed");
  return samples;
}

// The phrases in order, each followed by `pauseMs` of digital silence.
inline std::vector<float> localSpeech(const std::vector<std::string>& phrases, int pauseMs) {
  std::vector<float> samples;
  for (const std::string& phrase : phrases) {
    std::vector<float> spoken = speakPhrase(phrase);
    samples.insert(samples.end(), spoken.begin(), spoken.end());
    samples.resize(samples.size() + static_cast<size_t>(pauseMs) * 48, 0.0f);
  }
  return samples;
}

}  // namespace brimlow::testing
