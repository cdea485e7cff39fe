/*
 * Creates the engine on the first call, which is the only time the environment is read.
 */
#include "Platform/Speech/PocketsphinxEngine.h"
#include "Platform/Speech/SpeechEngine.h"

namespace brimlow::speech {

SpeechEngine& defaultSpeechEngine() {
  static PocketsphinxEngine engine(DecoderSettings::fromEnvironment());
  return engine;
}

}  // namespace brimlow::speech
