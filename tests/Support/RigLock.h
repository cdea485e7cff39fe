// Holds the private sound server's speakers and microphone for one test, across the test
// processes that ctest runs at once, so no two tests play into the rig together.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace brimlow::fixtures {

class RigLock {
 public:
  RigLock() {
    const char* rig = std::getenv("BRIMLOW_PULSE_RIG");
    std::string path = std::string(rig ? rig : "/tmp") + "/brimlow-rig-tests.lock";
    fd_ = ::open(path.c_str(), O_CREAT | O_RDWR, 0600);
    if (fd_ >= 0) flock(fd_, LOCK_EX);
  }
  ~RigLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  RigLock(const RigLock&) = delete;
  RigLock& operator=(const RigLock&) = delete;

 private:
  int fd_ = -1;
};

}  // namespace brimlow::fixtures
