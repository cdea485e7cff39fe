// A sound server of one test's own (scripts/pulse-rig.sh), for tests that kill it and start it
// again: the tests sharing the common rig never see it go. While it lives, this process and
// the children it starts use it; the environment is put back afterwards.
//
//   fixtures::PrivateRig rig;
//   if (!rig.ok()) GTEST_SKIP() << "no PulseAudio here";
//   rig.kill();      // as a crash would
//   rig.restart();   // a new server on the same socket
#pragma once

#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>

namespace brimlow::fixtures {

class PrivateRig {
 public:
  PrivateRig() {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      saved_[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    unsetenv("BRIMLOW_PULSE_RIG");
    std::string exports;
    if (FILE* pipe = popen((script() + " start 2>/dev/null").c_str(), "r")) {
      char buffer[1024];
      while (size_t read = fread(buffer, 1, sizeof buffer, pipe)) exports.append(buffer, read);
      ok_ = pclose(pipe) == 0;
    }
    std::istringstream lines(exports);
    std::string line;
    while (std::getline(lines, line)) {
      // "export NAME=value"; the rig's paths need no quoting.
      const size_t equals = line.find('=');
      if (line.rfind("export ", 0) != 0 || equals == std::string::npos) continue;
      setenv(line.substr(7, equals - 7).c_str(), line.substr(equals + 1).c_str(), 1);
    }
    ok_ = ok_ && std::getenv("BRIMLOW_PULSE_RIG") != nullptr;
  }
  ~PrivateRig() {
    if (ok_) run("stop");
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name.c_str(), value->c_str(), 1);
      } else {
        unsetenv(name.c_str());
      }
    }
  }
  PrivateRig(const PrivateRig&) = delete;
  PrivateRig& operator=(const PrivateRig&) = delete;

  bool ok() const { return ok_; }
  // Ends the server at once, leaving its socket file as a crash does.
  bool kill() { return run("kill"); }
  // Starts it again on the same socket; returns once it serves both sources.
  bool restart() { return run("restart"); }

 private:
  static constexpr const char* kNames[] = {"PULSE_SERVER", "PULSE_CLIENTCONFIG", "PULSE_COOKIE",
                                           "BRIMLOW_PULSE_RIG"};

  static std::string script() { return std::string(BRIMLOW_SOURCE_DIR) + "/scripts/pulse-rig.sh"; }
  bool run(const std::string& verb) {
    return std::system((script() + " " + verb + " >/dev/null 2>&1").c_str()) == 0;
  }

  bool ok_ = false;
  std::map<std::string, std::optional<std::string>> saved_;
};

}  // namespace brimlow::fixtures
