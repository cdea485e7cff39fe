// The few file calls the spool makes, done the careful way: files opened without following
// links and refused unless regular (a FIFO named like a spool file must not block anyone),
// reads and writes that go on after EINTR and short counts, record scans through 1 MiB windows
// that end where the file's written data ends, whole-file replacement through a private synced
// temporary, and the advisory lock that gives a spool one owner. The system calls go through a
// table that tests replace to make them fail.
//
//   spoolio::Fd fd = spoolio::openRegular(path, O_RDONLY, error);
//   bool ok = spoolio::readAt(fd.get(), buffer.data(), buffer.size(), offset, error);
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "BLCapture/Spool/SpoolFile.h"

namespace brimlow::spoolio {

struct Syscalls {
  ssize_t (*pread)(int, void*, size_t, off_t) = ::pread;
  ssize_t (*pwrite)(int, const void*, size_t, off_t) = ::pwrite;
  int (*ftruncate)(int, off_t) = ::ftruncate;
  int (*fsync)(int) = ::fsync;
};
// Tests swap these; nothing else does.
Syscalls& syscalls();

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept;
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

// Opens `path` (O_NOFOLLOW, O_NONBLOCK and O_CLOEXEC added; mode 0600 when O_CREAT makes it)
// and refuses anything but a regular file with one name: a hard link would let writes and cuts
// reach a file outside the directory. On failure `error` holds why and `errnoValue` the errno,
// ENOENT when nothing is there.
Fd openRegular(const std::filesystem::path& path, int flags, std::string& error,
               int* errnoValue = nullptr);

// Exactly `count` bytes at `offset`, or false (a short file counts as a failure).
bool readAt(int fd, void* buffer, size_t count, off_t offset, std::string& error);
bool writeAt(int fd, const void* buffer, size_t count, off_t offset, std::string& error);
bool truncate(int fd, off_t length, std::string& error);
// `count` bytes at `offset`, or nothing; a negative or oversized request is refused, not thrown.
std::optional<SpoolBytes> readBytes(int fd, int64_t offset, int64_t count,
                                    int64_t limit = int64_t(1) << 24);

// The owner's lock on a data file: a write lock on the whole file held by this open of it (an
// open-file-description lock), so a second open, in this process or another, is refused
// without waiting. Returns 0, or the errno (EAGAIN or EACCES while another open holds it).
int lockOwner(int fd);
// Whether another open holds the owner's lock now. Tested without taking a lock, so that a
// reader never keeps an owner out.
bool isOwned(int fd);

// Insists that `directory` is a real directory of this user that nobody else can write to, and
// closes it to others' reading. `unsafe` says the directory must not be used at all.
bool checkDirectory(const std::filesystem::path& directory, std::string& error, bool& unsafe);

// Where the file's data ends before its first hole: bytes no write ever reached are no records.
int64_t dataEnd(int fd, int64_t size);
// The file's size.
std::optional<int64_t> size(int fd);

// A whole regular file of at most `limit` bytes.
std::optional<std::string> readWhole(const std::filesystem::path& path, int64_t limit);

// Replaces `path` whole: a new file (0600) beside it is written and synced, renamed over it,
// and the directory synced. On failure `error` holds why.
bool replaceFile(const std::filesystem::path& path, std::string_view content, std::string& error);
// What replaceFile leaves behind when it is killed: ".<name>.XXXXXX".
bool isTemporaryOf(const std::string& candidate, const std::string& name);
// Removes the temporaries replaceFile left for `path`.
void removeTemporaries(const std::filesystem::path& path);

// Walks the record headers of the first `size` bytes of `fd` from offset 0, reading 1 MiB
// windows, and calls `record(offset, header)` for each whole record. Returns where the last
// whole record ends, or nothing when a read fails.
std::optional<int64_t> scanRecords(
    int fd, int64_t size,
    const std::function<void(int64_t, const SpoolFile::RecordHeader&)>& record = {},
    int* windowReads = nullptr);
// The same walk with each record's payload, which lies in the window for the call only.
std::optional<int64_t> readRecords(
    int fd, int64_t size,
    const std::function<void(const SpoolFile::RecordHeader&, std::span<const uint8_t>)>& record);

}  // namespace brimlow::spoolio
