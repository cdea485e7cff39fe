// The user's voice print and the thresholds with which the speaker labeller decides which
// voices are the user's. A plain value; the open command's voices settings carry it.
//
//   SpeakerPrint print{.vector = embedding};   // every threshold at its default
#pragma once

#include <vector>

namespace brimlow {

struct SpeakerPrint {
  std::vector<float> vector;                         // an embedding of the user's voice
  std::vector<std::vector<float>> otherMicrophones;  // the user through other microphones
  float matchThreshold = 0.5f;                       // carried along; no rule reads it
  float rejectThreshold = 0.3f;                      // a you-score below it is "them"
  float youMargin = 0.1f;                            // how close to the best still counts
  double minLabelSeconds = 2.5;                      // speech before a voice is labelled
  double maxLabelSeconds = 30;                       // speech after which the margin decides

  bool operator==(const SpeakerPrint&) const = default;
};

}  // namespace brimlow
