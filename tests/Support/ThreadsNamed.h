// Counts this process's threads by name, for tests that check a thread ends with its work.
//
//   EXPECT_TRUE(fixtures::threadsDropTo("speech.decode", 2));   // waits up to 10 s
#pragma once

#include <dirent.h>

#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace brimlow::fixtures {

inline int threadsNamed(const std::string& name) {
  int count = 0;
  DIR* tasks = ::opendir("/proc/self/task");
  while (dirent* entry = tasks ? ::readdir(tasks) : nullptr) {
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++count;
  }
  if (tasks) ::closedir(tasks);
  return count;
}

// A thread ends a moment after the work that ends it, on its own: nothing can be awaited.
inline bool threadsDropTo(const std::string& name, int count) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (threadsNamed(name) > count && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return threadsNamed(name) == count;
}

}  // namespace brimlow::fixtures
