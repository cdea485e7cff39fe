// Points the module bundle at the build's bundle for the whole test binary, which lives in
// build/tests/ and so has no bundle beside it. Done once when the binary starts; a test that
// changes the override puts this one back with useBuildBundle().
//
//   SpeechDetector* detector = SpeechDetector::shared();   // finds the build's model
#pragma once

#include <filesystem>

namespace brimlow::fixtures {

std::filesystem::path buildBundleDirectory();
void useBuildBundle();

}  // namespace brimlow::fixtures
