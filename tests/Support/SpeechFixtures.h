// Speech recordings for tests, synthesised at test time (flite or espeak-ng, converted by sox
// to mono 32-bit float WAV at the asked rate) into one temporary folder per process, and
// cached there so each distinct fixture is made once. Safe to call from several tests/threads.
//
//   auto far = fixtures::speechSamples(fixtures::flite("the meeting starts at noon"));
//   std::string path = fixtures::speechFile(fixtures::espeakFemale("hello", 16000));
//   if (!fixtures::speechToolsAvailable()) GTEST_SKIP() << "no speech synthesiser";
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace brimlow::fixtures {

struct Speech {
  enum class Engine { flite, espeak };
  Engine engine = Engine::flite;
  std::string voice;  // flite: slt, awb, rms, kal16; espeak-ng: "en-us", "en-us+f3"
  std::string text;
  int pitch = -1;           // espeak-ng -p, -1 for its default
  int wordsPerMinute = -1;  // espeak-ng -s, -1 for its default
  int sampleRate = 48000;
};

// flite's voices give clear words (use them where words are checked).
Speech flite(std::string text, std::string voice = "slt", int sampleRate = 48000);
// espeak-ng voices for voice character: a male ~101 Hz and a female ~250 Hz voice.
Speech espeakMale(std::string text, int sampleRate = 48000);
Speech espeakFemale(std::string text, int sampleRate = 48000);

bool speechToolsAvailable();

// `text` as one single-quoted shell word.
std::string shellQuoted(const std::string& text);
// Runs a shell command with its output dropped; throws std::runtime_error when it fails.
void runQuietly(const std::string& command);

// The folder the fixtures of this process live in (removed when the process ends).
std::filesystem::path fixtureDirectory();

// Path of the WAV for `speech`, made on first request; throws std::runtime_error when a
// tool fails.
std::string speechFile(const Speech& speech);
// Its samples (mono, at speech.sampleRate).
std::vector<float> speechSamples(const Speech& speech);

}  // namespace brimlow::fixtures
