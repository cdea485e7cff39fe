// Where pocketsphinx finds its English model and how hard its search works. The defaults are
// the measured cheapest settings that lose no words on clear speech; the bench varies the
// search limits to measure others.
//
//   speech::DecoderSettings settings;                  // Debian's en-us model
//   if (!settings.modelReadable()) ...                 // "supported", not "installed"
//   settings.maxActiveHmms = 3000;                     // a wider beam
#pragma once

#include <string>
#include <vector>

namespace brimlow::speech {

struct DecoderSettings {
  // Debian's pocketsphinx-en-us.
  std::string acousticModel = "/usr/share/pocketsphinx/model/en-us/en-us";
  std::string languageModel = "/usr/share/pocketsphinx/model/en-us/en-us.lm.bin";
  std::string dictionary = "/usr/share/pocketsphinx/model/en-us/cmudict-en-us.dict";

  // Active HMMs per frame, 0 for no limit (-maxhmmpf). Beyond 2000 the bench's flite speech
  // lost no more words, at up to twice the CPU.
  int maxActiveHmms = 2000;
  // The flat-lexicon second pass (-fwdflat) costs time at the end of every utterance and found
  // nothing the lattice best path (-bestpath) did not; the best path took word errors from 8 %
  // to 5 % for under a tenth of a core.
  bool flatPass = false;
  bool bestPath = true;

  // The package that holds the model, named where the model is missing.
  static constexpr const char* modelPackage = "pocketsphinx-en-us";

  // True when the model's files can all be read.
  bool modelReadable() const;
  // The decoder's command-line arguments, name and value alternating.
  std::vector<std::string> arguments() const;
};

}  // namespace brimlow::speech
