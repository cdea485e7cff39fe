// BrimlowHelper: the audio process the desktop shell runs as a child.
#include <string>
#include <vector>

#include "BrimlowHelper/EntryPoint.h"
#include "BrimlowHelper/WireOut.h"

int main(int argc, char** argv) {
  std::vector<std::string> arguments(argv + 1, argv + argc);
  // The one packet writer, made before the command word is looked at, whatever the command.
  static brimlow::WireOut out;
  return brimlow::EntryPoint::run(std::move(arguments), out);
}
