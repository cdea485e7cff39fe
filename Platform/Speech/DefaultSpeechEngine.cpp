#include "Platform/Speech/PocketsphinxEngine.h"
#include "Platform/Speech/SpeechEngine.h"

namespace brimlow::speech {

SpeechEngine& defaultSpeechEngine() {
  static PocketsphinxEngine engine;
  return engine;
}

}  // namespace brimlow::speech
