// The executable's dispatch on its command word: the small tools answer at once, the others
// run as tasks on the main loop, which then owns the main thread until they end the process.
//
//   int main(int argc, char** argv) {
//     return EntryPoint::run({argv + 1, argv + argc}, *new WireOut);
//   }
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "BrimlowHelper/WireOut.h"

namespace brimlow::EntryPoint {

// The eight lines shown for a missing or unknown command word.
std::string_view usage();

// The exit code of a synchronous command; never returns for the asynchronous ones.
int run(std::vector<std::string> arguments, WireOut& out);

}  // namespace brimlow::EntryPoint
