// Speaker models made at test time with Debian's /usr/bin/python3 and python3-onnx, since no
// real one can be fetched here, and the log-mel features of an independent numpy reference.
// Files go to the process's fixture folder.
//
//   if (!fixtures::speakerModelToolsAvailable()) GTEST_SKIP() << "no python3-onnx";
//   auto model = fixtures::voiceModel({maleClip, femaleClip});   // separates those two voices
//   auto reference = fixtures::referenceFbank(samples);
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace brimlow::fixtures {

bool speakerModelToolsAvailable();

// "embs" [1, 80] = ln(variance over time of each feature bin) − a centre, the centre being
// the mean of that vector over the given 16 kHz clips (best one clip of each voice to tell
// apart). Throws std::runtime_error when python fails.
std::filesystem::path voiceModel(const std::vector<std::vector<float>>& centreClips);
// "empty": "embs" has no values; "nan": "embs" is 80 NaNs; "open": "embs" is the 80 features
// means, declared [1, D] with its length left open.
std::filesystem::path oddModel(const std::string& kind);

// The features of the same algorithm, computed by numpy in double precision.
std::vector<float> referenceFbank(std::span<const float> samples);

}  // namespace brimlow::fixtures
