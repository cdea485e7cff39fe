// Two voices taking turns in one recording, made at test time for voice labelling: a male
// voice (flite's awb, whose words the recogniser hears well) and a female one (espeak-ng,
// pitched high), which the test speaker model tells apart even on 1.5 s windows. Each turn is
// its speech without the quiet around it, at the level the microphone's level control steers
// to (a gain that moves would change every bin of the test model at once), then its gap.
//
//   auto call = fixtures::turnsRecording({{"hello there", TurnVoice::male, 1.0},
//                                         {"good morning", TurnVoice::female, 0}});
//   feed(call.samples);                         // call.turns[i].start/end in samples
//   auto print = fixtures::voiceSentences(TurnVoice::male, {"another sentence"}, 16000);
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Support/SpeechFixtures.h"

namespace brimlow::fixtures {

enum class TurnVoice { male, female };

struct Turn {
  std::string text;
  TurnVoice voice = TurnVoice::male;
  double gapSeconds = 1.0;  // zeros after it; 0: the next voice cuts in
};

struct TurnsRecording {
  struct Spoken {
    TurnVoice voice;
    int64_t start = 0, end = 0;  // samples
  };
  int sampleRate = 48000;
  std::vector<float> samples;  // mono
  std::vector<Spoken> turns;
  std::string path;  // the WAV (mono 32-bit float)
};

Speech turnSpeech(const std::string& text, TurnVoice voice, int sampleRate = 48000);

// Made on first request per distinct call and cached for the process; throws
// std::runtime_error when a tool fails (check speechToolsAvailable() first).
TurnsRecording turnsRecording(const std::vector<Turn>& turns, double leadSeconds = 0.5,
                              int sampleRate = 48000);

// The sentences in one voice, each levelled as a turn, joined without gaps.
std::vector<float> voiceSentences(TurnVoice voice, const std::vector<std::string>& texts,
                                  int sampleRate);

}  // namespace brimlow::fixtures
