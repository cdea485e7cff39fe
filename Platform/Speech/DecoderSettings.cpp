/*
 * Builds the model's paths from a folder or the environment, checks that the files can be read,
 * and turns the settings into the decoder's arguments.
 */
#include "Platform/Speech/DecoderSettings.h"

#include <unistd.h>

#include <cstdlib>

namespace brimlow::speech {

namespace {

bool readable(const std::string& path) {
  return ::access(path.c_str(), R_OK) == 0;
}

}  // namespace

// Only the paths change; the search limits keep their defaults.
DecoderSettings DecoderSettings::inFolder(const std::string& folder) {
  DecoderSettings settings;
  settings.acousticModel = folder + "/en-us";
  settings.languageModel = folder + "/en-us.lm.bin";
  settings.dictionary = folder + "/cmudict-en-us.dict";
  return settings;
}

DecoderSettings DecoderSettings::fromEnvironment() {
  const char* folder = std::getenv("BRIMLOW_SPEECH_MODEL_DIR");
  // Unset, empty and relative values all fall back to the default model.
  if (folder == nullptr || folder[0] != '/') return {};
  return inFolder(folder);
}

bool DecoderSettings::modelReadable() const {
  // The acoustic model is a folder, so the files in it are tested one by one; the other two paths
  // are files themselves.
  for (const char* part :
       {"/mdef", "/means", "/variances", "/transition_matrices", "/feat.params", "/noisedict"}) {
    if (!readable(acousticModel + part)) return false;
  }
  return readable(languageModel) && readable(dictionary);
}

std::vector<std::string> DecoderSettings::arguments() const {
  // Each name must directly precede its value. A limit of 0 or less goes out as -1.
  return {
      "-hmm",
      acousticModel,
      "-lm",
      languageModel,
      "-dict",
      dictionary,
      // With silence removal on, word frames drift after long runs of exact zeros; the
      // analyzer skips silence itself.
      "-remove_silence",
      "no",
      "-maxhmmpf",
      std::to_string(maxActiveHmms > 0 ? maxActiveHmms : -1),
      "-fwdflat",
      flatPass ? "yes" : "no",
      "-bestpath",
      bestPath ? "yes" : "no",
  };
}

}  // namespace brimlow::speech
