/*
 * Finds the module's bundle directory and the files in it. module() prefers the override, then a
 * search beside the executable whose answer is kept, even when nothing was found; resource()
 * builds on module() and checks that the file exists.
 */
#include "BLCapture/ResourceBundle.h"

#include <mutex>
#include <string>

namespace brimlow::ResourceBundle {

namespace {

std::mutex overrideLock;

std::optional<std::filesystem::path>& overrideDirectory() {
  static std::optional<std::filesystem::path> directory;
  return directory;
}

std::optional<std::filesystem::path> besideThisExecutable() {
  std::error_code error;
  const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return std::nullopt;
  return moduleBeside(executable);
}

}  // namespace

std::optional<std::filesystem::path> moduleBeside(const std::filesystem::path& executable) {
  const auto bundle = executable.parent_path() / kBundleName;
  // With an error_code a failed check counts as no bundle instead of throwing.
  std::error_code error;
  if (!std::filesystem::is_directory(bundle, error)) return std::nullopt;
  return bundle;
}

std::optional<std::filesystem::path> module() {
  {
    std::lock_guard guard(overrideLock);
    // The copy is made under the lock, since another thread may replace the override.
    if (overrideDirectory()) return overrideDirectory();
  }
  static const std::optional<std::filesystem::path> found = besideThisExecutable();
  return found;
}

std::optional<std::filesystem::path> resource(std::string_view name, std::string_view extension) {
  const auto bundle = module();
  if (!bundle) return std::nullopt;
  // The dot is added here: silero_vad and onnx give silero_vad.onnx.
  const auto file = *bundle / (std::string(name) + "." + std::string(extension));
  std::error_code error;
  if (!std::filesystem::is_regular_file(file, error)) return std::nullopt;
  return file;
}

void setModuleOverride(std::optional<std::filesystem::path> directory) {
  std::lock_guard guard(overrideLock);
  overrideDirectory() = std::move(directory);
}

}  // namespace brimlow::ResourceBundle
