// Where pocketsphinx finds its English model and how hard its search works. The defaults are
// the measured cheapest settings that lose no words on clear speech; the bench varies the
// search limits to measure others.
//
//   speech::DecoderSettings settings;                  // Debian's en-us model
//   if (!settings.modelReadable()) ...                 // "supported", not "installed"
//   settings.maxActiveHmms = 3000;                     // a wider beam
//   auto other = speech::DecoderSettings::inFolder("/opt/model");   // laid out as Debian's
#pragma once

#include <string>
#include <vector>

namespace brimlow::speech {

struct DecoderSettings {
  static constexpr const char* kDebianFolder = "/usr/share/pocketsphinx/model/en-us";

  // Debian's pocketsphinx-en-us.
  std::string acousticModel = std::string(kDebianFolder) + "/en-us";
  std::string languageModel = std::string(kDebianFolder) + "/en-us.lm.bin";
  std::string dictionary = std::string(kDebianFolder) + "/cmudict-en-us.dict";

  // Active HMMs per frame, 0 for no limit (-maxhmmpf). Beyond 2000 the bench's flite speech
  // lost no more words, at up to twice the CPU.
  int maxActiveHmms = 2000;
  // The flat-lexicon second pass (-fwdflat) costs time at the end of every utterance and found
  // nothing the lattice best path (-bestpath) did not; the best path took word errors from 8 %
  // to 5 % for under a tenth of a core.
  bool flatPass = false;
  bool bestPath = true;

  // The package that holds the model, named where the model is missing.
  static constexpr const char* kModelPackage = "pocketsphinx-en-us";

  // The model in `folder`, with the same file names as in Debian's package.
  static DecoderSettings inFolder(const std::string& folder);
  // Debian's model, or the folder named by BRIMLOW_SPEECH_MODEL_DIR when that is an absolute
  // path: the way tests run the whole helper on a damaged or missing model.
  static DecoderSettings fromEnvironment();

  // True when the model's files can all be read.
  bool modelReadable() const;
  // The decoder's command-line arguments, name and value alternating.
  std::vector<std::string> arguments() const;
};

}  // namespace brimlow::speech
