// BrimlowHelper: the audio process the desktop shell runs as a child.
#include <string>
#include <vector>

#include "BrimlowHelper/EntryPoint.h"
#include "BrimlowHelper/WireOut.h"

#if defined(__SANITIZE_THREAD__)
// libpulse is not built for the thread sanitizer and hands memory between its own threads in
// ways the sanitizer cannot see; only reports with a libpulse frame are dropped (the test
// binary carries the same list).
extern "C" const char* __tsan_default_suppressions() {
  return "race:libpulsecommon-16.1.so\n"
         "race:libpulse.so.0\n";
}
#endif

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The one packet writer, made before the command word is looked at, whatever the command.
  static brimlow::WireOut out;
  return brimlow::EntryPoint::run(std::move(arguments), out);
}
