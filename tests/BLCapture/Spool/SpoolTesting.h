// Fixtures for the spool's tests: a private temporary directory, the spool's log collected,
// frames with payloads that tell where they came from, and the file calls made to fail.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "BLCapture/Spool/Spool.h"
#include "BLCapture/Spool/SpoolIO.h"

namespace brimlow::testing {

// Owns a new directory for the lifetime of the object and removes it with everything inside.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "spool-test.XXXXXX").string();
    // The name is completed in place, so the string holds the real path after the call. Without a
    // directory no test can run, hence the abort.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ignored;
    // A test may have taken away the owner's rights, which would keep the directory from being
    // emptied. Errors are ignored, as a destructor must not throw.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ignored);
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  // Only joins the names; nothing is created on disk.
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Collects log lines while it exists. There is one log for all spools, so a second SpoolLog takes
// over from the first, and once either is destroyed nothing is collected until another is made.
class SpoolLog {
 public:
  SpoolLog() {
    Spool::log.set([this](const std::string& line) {
      // Spools may log from other threads while a test reads the lines.
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    });
  }
  // The callback holds a pointer to this object, so it has to be removed before the members go
  // away.
  ~SpoolLog() { Spool::log.set(nullptr); }
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  size_t countStartingWith(const std::string& prefix) {
    size_t n = 0;
    // Searching backwards from position 0 can only match at the start of the line; each match adds
    // 1.
    for (const auto& line : lines()) n += line.rfind(prefix, 0) == 0;
    return n;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Replaces the spool's file calls for one test.
class SyscallsOverride {
 public:
  // Copies the whole table, so the destructor restores every call however many of them a test
  // replaced.
  SyscallsOverride() : saved_(spoolio::syscalls()) {}
  ~SyscallsOverride() { spoolio::syscalls() = saved_; }
  spoolio::Syscalls& calls() { return spoolio::syscalls(); }

 private:
  spoolio::Syscalls saved_;
};

// A payload that names its frame, so a misplaced or damaged one shows.
inline SpoolBytes payloadOf(int64_t channel, int64_t seq, size_t size = 120) {
  SpoolBytes bytes(size);
  // The seed depends on channel and number, so the same frame has the same bytes in each run and a
  // shorter payload is the beginning of a longer one. For channel 0, number 1 it is 104730, and
  // the first byte comes out as 211.
  uint32_t state = uint32_t(channel * 7919 + seq * 104729 + 1);
  for (auto& byte : bytes) {
    state = state * 1664525u + 1013904223u;
    // The top byte is taken because the low bits of such a generator repeat after a few steps.
    byte = uint8_t(state >> 24);
  }
  return bytes;
}

inline SpoolFrame frameOf(int64_t channel, int64_t seq, size_t size = 120) {
  // The third field grows by 60 with each number, so frame 3 carries 180.
  return SpoolFrame{channel, seq, seq * 60, payloadOf(channel, seq, size)};
}

inline TranscribedLine lineOf(int64_t channel, int64_t tStart, int64_t tEnd, std::string text) {
  TranscribedLine line;
  line.channel = channel;
  line.tStart = tStart;
  line.tEnd = tEnd;
  line.text = std::move(text);
  return line;
}

inline SpoolInfo infoOf(const std::string& sessionId, std::optional<std::string> kind = "audio") {
  SpoolInfo info = SpoolInfo::make({.sessionId = sessionId,
                                    .startedAt = SpoolInfo::Time(std::chrono::seconds(1772442900)),
                                    .roles = {{0, "mixed"}, {1, "them"}}});
  // Passing nullopt leaves the info without a kind, a case separate from "audio" and "text".
  info.kind = std::move(kind);
  return info;
}

inline SpoolBytes fileBytes(const std::filesystem::path& path) {
  // A file that cannot be opened reads as empty, so tests for a missing file have to use
  // fs::exists instead.
  std::ifstream in(path, std::ios::binary);
  return SpoolBytes(std::istreambuf_iterator<char>(in), {});
}

inline void writeFile(const std::filesystem::path& path, const SpoolBytes& bytes) {
  // Truncates and refills the same file, so links to it and descriptors already open on it see the
  // new content.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
  writeFile(path, SpoolBytes(text.begin(), text.end()));
}

inline std::string fileText(const std::filesystem::path& path) {
  SpoolBytes bytes = fileBytes(path);
  return std::string(bytes.begin(), bytes.end());
}

inline SpoolBytes recordsOf(const std::vector<SpoolFrame>& frames) {
  // Gives the exact content of a data file, which is records end to end with nothing before or
  // between them.
  SpoolBytes bytes;
  for (const auto& frame : frames) {
    SpoolBytes record = SpoolFile::encodeRecord(frame);
    bytes.insert(bytes.end(), record.begin(), record.end());
  }
  return bytes;
}

inline std::vector<SpoolFrame> framesRange(int64_t channel, int64_t from, int64_t to,
                                           size_t size = 120) {
  std::vector<SpoolFrame> frames;
  // Both ends are included: 1 to 35 makes 35 frames, and a start above the end makes none.
  for (int64_t seq = from; seq <= to; ++seq) frames.push_back(frameOf(channel, seq, size));
  return frames;
}

inline mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  ::lstat(path.c_str(), &status);
  // The mask drops the file type and keeps the permission bits. lstat looks at a link itself, not
  // at its target, and a failed call leaves the mode at 0.
  return status.st_mode & 07777;
}

}  // namespace brimlow::testing
