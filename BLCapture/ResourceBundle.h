// Finds the capture module's resource bundle: the directory "BLCapture_BLCapture.bundle"
// beside the running executable (found through /proc/self/exe, never through the working
// directory or the environment). Tests, whose binary lives elsewhere, name the bundle
// explicitly with setModuleOverride().
//
//   if (auto model = ResourceBundle::resource("silero_vad", "onnx")) load(*model);
//   ResourceBundle::setModuleOverride(BRIMLOW_BUNDLE_DIR);   // tests only
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace brimlow::ResourceBundle {

inline constexpr std::string_view kBundleName = "BLCapture_BLCapture.bundle";

// The module bundle: the override when one is set, else the one beside the executable (looked
// for once, on first use); absent when there is none.
std::optional<std::filesystem::path> module();

// The file `name`.`extension` inside the module bundle, absent when either is missing.
std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension);

// The bundle directory beside `executable`, absent when there is no such directory.
std::optional<std::filesystem::path> moduleBeside(const std::filesystem::path& executable);

// Replaces the module bundle for the rest of the process (or until replaced again); nullopt
// goes back to the bundle beside the executable.
void setModuleOverride(std::optional<std::filesystem::path> directory);

}  // namespace brimlow::ResourceBundle
