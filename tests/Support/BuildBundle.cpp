/*
 * Sets the module bundle override to the compiled-in build directory, during static initialisation
 * and again on request.
 */
#include "Support/BuildBundle.h"

#include "BLCapture/ResourceBundle.h"

namespace brimlow::fixtures {

std::filesystem::path buildBundleDirectory() {
  return BRIMLOW_BUNDLE_DIR;
}

void useBuildBundle() {
  ResourceBundle::setModuleOverride(buildBundleDirectory());
}

namespace {

const bool kUsingBuildBundle = (useBuildBundle(), true);

}  // namespace

}  // namespace brimlow::fixtures
