/*
 * Checks how the resource bundle is found: by a fixed directory name beside the executable, and in
 * a test run as the build's own bundle.
 */
#include "BLCapture/ResourceBundle.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "Support/BuildBundle.h"

namespace brimlow {
namespace {

TEST(ResourceBundle, IsTheBundleDirectoryBesideTheExecutable) {
  const auto dir =
      std::filesystem::temp_directory_path() / ("bundle-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "bin");
  const auto executable = dir / "bin" / "BrimlowHelper";
  EXPECT_FALSE(ResourceBundle::moduleBeside(executable));

  // A plain file with the bundle's name must not be taken for it; only a directory counts.
  std::ofstream(dir / "bin" / "BLCapture_BLCapture.bundle") << "a file, not a bundle";
  EXPECT_FALSE(ResourceBundle::moduleBeside(executable));

  std::filesystem::remove(dir / "bin" / "BLCapture_BLCapture.bundle");
  std::filesystem::create_directory(dir / "bin" / "BLCapture_BLCapture.bundle");
  EXPECT_EQ(ResourceBundle::moduleBeside(executable), dir / "bin" / "BLCapture_BLCapture.bundle");
  std::filesystem::remove_all(dir);
}

TEST(ResourceBundle, TestsUseTheBuildsBundleAndItsModel) {
  EXPECT_EQ(ResourceBundle::module(), fixtures::buildBundleDirectory());
  EXPECT_EQ(ResourceBundle::resource("silero_vad", "onnx"),
            fixtures::buildBundleDirectory() / "silero_vad.onnx");
  // A resource that does not exist gives an empty result rather than a path to nothing.
  EXPECT_FALSE(ResourceBundle::resource("silero_vad", "missing"));
}

}  // namespace
}  // namespace brimlow
