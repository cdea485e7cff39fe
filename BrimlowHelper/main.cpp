#include <unistd.h>

#include <string_view>

namespace {

constexpr std::string_view kUsage =
    "BrimlowHelper capture [--source devices|file:<wav>[,<wav>]|synthetic] [--mic uid]   (the "
    "shell's commands over stdin)\n"
    "BrimlowHelper capture \xE2\x80\xA6 --frame-ms n [--mode audio|text|text-keep] [--seconds n]   "
    "   (one run, at once)\n"
    "BrimlowHelper transcribe <wav> [--speed n] [--seconds n] [--start s]\n"
    "BrimlowHelper inputs\n"
    "BrimlowHelper permissions\n"
    "BrimlowHelper access [microphone|system-audio]\n"
    "BrimlowHelper speech-model\n"
    "BrimlowHelper clock\n";

}  // namespace

int main() {
  [[maybe_unused]] ssize_t written = write(STDERR_FILENO, kUsage.data(), kUsage.size());
  return 2;
}
