#include "BLCapture/Spool/SpoolIO.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace brimlow::spoolio {

Syscalls& syscalls() {
  static Syscalls calls;
  return calls;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Fd openRegular(const std::filesystem::path& path, int flags, std::string& error, int* errnoValue) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errnoValue) *errnoValue = errno;
    error = std::strerror(errno);
    return Fd();
  }
  Fd file(fd);
  struct stat status {};
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (errnoValue) *errnoValue = EINVAL;
    error = path.filename().string() + " is not a regular file";
    return Fd();
  }
  return file;
}

bool readAt(int fd, void* buffer, size_t count, off_t offset, std::string& error) {
  auto* at = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = syscalls().pread(fd, at, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = std::strerror(errno);
      return false;
    }
    if (n == 0) {
      error = "the data file is shorter than its records";
      return false;
    }
    at += n;
    count -= size_t(n);
    offset += n;
  }
  return true;
}

bool writeAt(int fd, const void* buffer, size_t count, off_t offset, std::string& error) {
  auto* at = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = syscalls().pwrite(fd, at, count, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      error = n < 0 ? std::strerror(errno) : "nothing was written";
      return false;
    }
    at += n;
    count -= size_t(n);
    offset += n;
  }
  return true;
}

bool truncate(int fd, off_t length, std::string& error) {
  while (syscalls().ftruncate(fd, length) != 0) {
    if (errno == EINTR) continue;
    error = std::strerror(errno);
    return false;
  }
  return true;
}

std::optional<int64_t> size(int fd) {
  struct stat status {};
  if (::fstat(fd, &status) != 0) return std::nullopt;
  return int64_t(status.st_size);
}

std::optional<std::string> readWhole(const std::filesystem::path& path, int64_t limit) {
  std::string error;
  Fd fd = openRegular(path, O_RDONLY, error);
  if (!fd) return std::nullopt;
  auto bytes = size(fd.get());
  if (!bytes || *bytes > limit) return std::nullopt;
  std::string content(size_t(*bytes), '\0');
  if (!readAt(fd.get(), content.data(), content.size(), 0, error)) return std::nullopt;
  return content;
}

bool replaceFile(const std::filesystem::path& path, std::string_view content) {
  std::string temporary =
      (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600, never over an existing name
  if (fd < 0) return false;
  Fd file(fd);
  std::string error;
  if (!writeAt(fd, content.data(), content.size(), 0, error) ||
      ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

std::optional<int64_t> scanRecords(
    int fd, int64_t size,
    const std::function<void(int64_t, const SpoolFile::RecordHeader&)>& record, int* windowReads) {
  constexpr int64_t windowSize = 1 << 20;
  std::vector<uint8_t> window;
  int64_t windowStart = 0;
  int64_t offset = 0;
  std::string error;
  while (size - offset >= SpoolFile::headerSize) {
    if (offset < windowStart ||
        offset + SpoolFile::headerSize > windowStart + int64_t(window.size())) {
      window.resize(size_t(std::min(size - offset, windowSize)));
      if (!readAt(fd, window.data(), window.size(), offset, error)) return std::nullopt;
      windowStart = offset;
      if (windowReads) ++*windowReads;
    }
    auto header = SpoolFile::readHeader(
        std::span<const uint8_t>(window).subspan(size_t(offset - windowStart)));
    int64_t next = offset + SpoolFile::headerSize + header.length;
    if (next > size) break;
    if (record) record(offset, header);
    offset = next;
  }
  return offset;
}

}  // namespace brimlow::spoolio
