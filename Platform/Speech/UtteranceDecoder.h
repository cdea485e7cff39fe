// One pocketsphinx decoder (about 100 MB, a second to load) decoding one utterance at a time
// from 16 kHz 16-bit samples. Word times are samples on the caller's time line: each utterance
// starts at a position the caller gives, since the decoder's own frame count drifts over a long
// stream and restarts with every utterance anyway. Not thread-safe; decoding blocks.
//
//   speech::UtteranceDecoder decoder(settings);      // throws SpeechError without a model
//   decoder.begin(position);
//   decoder.process(samples);
//   auto guess = decoder.partial();                   // words so far, revised as audio comes
//   auto words = decoder.end();                       // the utterance's words
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "Platform/Speech/DecoderSettings.h"

struct ps_decoder_s;

namespace brimlow::speech {

struct DecodedWord {
  std::string text;   // lowercase, without alternate-pronunciation marks
  int64_t start = 0;  // samples at 16 kHz
  int64_t end = 0;
};

class UtteranceDecoder {
 public:
  static constexpr int kSampleRate = 16000;

  explicit UtteranceDecoder(const DecoderSettings& settings);
  ~UtteranceDecoder();
  UtteranceDecoder(const UtteranceDecoder&) = delete;
  UtteranceDecoder& operator=(const UtteranceDecoder&) = delete;

  // Starts an utterance whose first sample lies at `position`; one that goes on from the last
  // without a pause keeps the cepstral mean the last one learnt (`freshMean` false).
  void begin(int64_t position, bool freshMean = true);
  bool inUtterance() const { return inUtterance_; }
  // Where the current utterance started and how far it has been fed.
  int64_t utteranceStart() const { return start_; }
  int64_t position() const { return start_ + fed_; }

  void process(std::span<const int16_t> samples);
  // The current best guess: words heard so far in this utterance.
  std::vector<DecodedWord> partial();
  // Ends the utterance and gives its words.
  std::vector<DecodedWord> end();

  // The spoken word a decoder's entry stands for: empty for fillers and markers, "(2)"-style
  // pronunciation suffixes cut off.
  static std::string spokenWord(const std::string& entry);

 private:
  std::vector<DecodedWord> words();

  ps_decoder_s* decoder_ = nullptr;
  std::vector<float> initialMean_;  // the model's starting cepstral mean
  bool inUtterance_ = false;
  int64_t start_ = 0;
  int64_t fed_ = 0;
};

}  // namespace brimlow::speech
