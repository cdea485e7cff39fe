/*
 * Does the spool's file work with explicit offsets, so that reads and writes neither use nor move
 * a descriptor's file position. openRegular hands out an owning Fd; the calls that take an int
 * borrow the descriptor and leave it open. Failures come back as false, an errno or an empty
 * optional rather than as exceptions, with a text where the caller passes a string. Both record
 * scans run through walkRecords, which moves one window over the file and stops at a cut record or
 * at zeros that reach the end. replaceFile and removeTemporaries share one naming pattern, which
 * isTemporaryOf recognises.
 */
#include "BLCapture/Spool/SpoolIO.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

namespace brimlow::spoolio {

// One table for the whole process, built at the first call. Only pread, pwrite, ftruncate and
// fsync go through it; open, fstat, fcntl and rename are called directly, so a swapped table does
// not affect them.
Syscalls& syscalls() {
  static Syscalls calls;
  return calls;
}

Fd& Fd::operator=(Fd&& other) noexcept {
  // Without this test a self-move would close the descriptor and then keep nothing.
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

// O_NONBLOCK lets the open of a FIFO without a writer return at once, so that the type check below
// can refuse it; regular files are read and written as usual. O_NOFOLLOW covers the last part of
// the path only.
Fd openRegular(const std::filesystem::path& path, int flags, std::string& error, int* errnoValue) {
  int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Copied before strerror runs, since that call may change errno.
    if (errnoValue) *errnoValue = errno;
    error = std::strerror(errno);
    return Fd();
  }
  // Owned from here on, so that both refusals below close the descriptor on return.
  Fd file(fd);
  struct stat status {};
  // Asks the open descriptor, not the path, which could name another file by now.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    if (errnoValue) *errnoValue = EINVAL;
    error = path.filename().string() + " is not a regular file";
    return Fd();
  }
  if (status.st_nlink != 1) {
    if (errnoValue) *errnoValue = EMLINK;
    error = path.filename().string() + " has more than one name";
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
    // End of file: going on would loop for ever, since pread keeps returning 0 here. The bytes
    // read so far stay in the buffer.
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
    // Zero counts as a failure too, or the loop might never end; errno means something only when n
    // is negative.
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

std::optional<SpoolBytes> readBytes(int fd, int64_t offset, int64_t count, int64_t limit) {
  // Tested before the allocation, so that a damaged length cannot ask for a huge buffer. A count
  // of 0 passes and gives an empty vector without any read.
  if (offset < 0 || count < 0 || count > limit) return std::nullopt;
  SpoolBytes bytes(static_cast<size_t>(count));
  std::string error;
  if (!readAt(fd, bytes.data(), bytes.size(), offset, error)) return std::nullopt;
  return bytes;
}

namespace {

// Start and length stay 0, and a length of 0 means up to the end of the file however far it grows.
// The zeroed l_pid matters as well: the F_OFD commands refuse any other value.
struct flock wholeFile(short type) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  return lock;
}

}  // namespace

// The lock belongs to the open file description: it goes when the last descriptor for that open is
// closed, and closing another open of the same file leaves it alone. A write lock needs a
// descriptor open for writing.
int lockOwner(int fd) {
  struct flock lock = wholeFile(F_WRLCK);
  while (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Asks whether a read lock could be placed, which only another open's write lock prevents. A lock
// held through this same open does not conflict, so an owner asking about its own descriptor gets
// false. A failed query also reads as not owned.
bool isOwned(int fd) {
  struct flock lock = wholeFile(F_RDLCK);
  return ::fcntl(fd, F_OFD_GETLK, &lock) == 0 && lock.l_type != F_UNLCK;
}

// lstat does not follow a link, so a link to a directory is refused as well. Mode 0755 passes the
// write test (0755 & 022 is 0) and is then narrowed to 0700; mode 0775 leaves 020 and is refused.
bool checkDirectory(const std::filesystem::path& directory, std::string& error, bool& unsafe) {
  struct stat status {};
  unsafe = false;
  if (::lstat(directory.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return false;
  }
  // Set ahead of the tests, so that each refusal leaves it true. A failed lstat or chmod returns
  // false with it still false, which lets the caller tell a missing directory from a refused one.
  unsafe = true;
  if (!S_ISDIR(status.st_mode)) {
    error = "the spool directory is not a directory";
  } else if (status.st_uid != ::geteuid()) {
    error = "the spool directory belongs to another user";
  } else if ((status.st_mode & 022) != 0) {
    error = "the spool directory is open to other users";
  } else {
    unsafe = false;
    // Others may not read what was spoken either.
    if ((status.st_mode & 077) != 0 && ::chmod(directory.c_str(), 0700) != 0) {
      error = std::strerror(errno);
      return false;
    }
    return true;
  }
  return false;
}

// A file without holes reports its end as the hole. lseek fails on an empty file or where holes
// are not supported, and then the given size stands. This moves the file position, which the
// offset-based calls here do not use.
int64_t dataEnd(int fd, int64_t size) {
  off_t hole = ::lseek(fd, 0, SEEK_HOLE);
  return hole < 0 ? size : std::min<int64_t>(hole, size);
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
  // An empty file passes and gives an empty string, not an absent one.
  if (!bytes || *bytes > limit) return std::nullopt;
  std::string content(size_t(*bytes), '\0');
  if (!readAt(fd.get(), content.data(), content.size(), 0, error)) return std::nullopt;
  return content;
}

bool replaceFile(const std::filesystem::path& path, std::string_view content, std::string& error) {
  std::string temporary =
      (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  // Fills in the X's in place, so `temporary` names the real file for the rename and the unlink.
  // It lies in the target's own directory because rename cannot cross file systems.
  int fd = ::mkostemp(temporary.data(), O_CLOEXEC);  // 0600, never over an existing name
  if (fd < 0) {
    error = std::strerror(errno);
    return false;
  }
  Fd file(fd);
  bool written = writeAt(fd, content.data(), content.size(), 0, error);
  // Synced before the rename, or a crash could leave the new name on empty contents.
  if (written && syscalls().fsync(fd) != 0) {
    error = std::strerror(errno);
    written = false;
  }
  // The rename is tried only after a complete, synced write, so a failure up to here leaves the
  // old file as it was. An earlier error text is kept.
  if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
    if (written) error = std::strerror(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  std::string directory = path.parent_path().empty() ? "." : path.parent_path().string();
  Fd parent(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (parent) syscalls().fsync(parent.get());
  return true;
}

bool isTemporaryOf(const std::string& candidate, const std::string& name) {
  // The 8 are two dots and six filled-in characters: for "a1.json" (7) a candidate has 15, as in
  // ".a1.json.Qx3f9Z". The length test comes first and makes the indexing valid.
  return candidate.size() == name.size() + 8 && candidate[0] == '.' &&
         candidate.compare(1, name.size(), name) == 0 && candidate[name.size() + 1] == '.';
}

// Must not run beside a replaceFile of the same path, whose temporary would vanish before its
// rename. Names are collected first, so that the directory does not change while it is being
// listed.
void removeTemporaries(const std::filesystem::path& path) {
  DIR* listing = ::opendir(path.parent_path().c_str());
  if (listing == nullptr) return;
  std::string name = path.filename().string();
  std::vector<std::string> leftovers;
  while (const dirent* entry = ::readdir(listing)) {
    if (isTemporaryOf(entry->d_name, name)) leftovers.emplace_back(entry->d_name);
  }
  ::closedir(listing);
  for (const auto& leftover : leftovers) ::unlink((path.parent_path() / leftover).c_str());
}

namespace {

using Visit =
    std::function<void(int64_t, const SpoolFile::RecordHeader&, std::span<const uint8_t>)>;

// Where the first byte that is not zero lies at or after `from` (`size` when there is none).
std::optional<int64_t> firstNonZero(int fd, int64_t from, int64_t size) {
  std::vector<uint8_t> buffer(1 << 16);
  std::string error;
  for (int64_t at = from; at < size;) {
    size_t count = size_t(std::min<int64_t>(int64_t(buffer.size()), size - at));
    if (!readAt(fd, buffer.data(), count, at, error)) return std::nullopt;
    auto found = std::find_if(buffer.begin(), buffer.begin() + count, [](uint8_t b) { return b; });
    if (found != buffer.begin() + count) return at + (found - buffer.begin());
    at += int64_t(count);
  }
  return size;
}

// Such a header can also belong to a real, empty record, so walkRecords looks at what follows
// before it stops.
bool isZero(const SpoolFile::RecordHeader& header) {
  return header.channel == 0 && header.seq == 0 && header.t == 0 && header.length == 0;
}

std::optional<int64_t> walkRecords(int fd, int64_t size, bool withPayload, const Visit& visit,
                                   int* windowReads) {
  constexpr int64_t kWindowSize = 1 << 20;  // holds any whole record
  std::vector<uint8_t> window;
  int64_t windowStart = 0;
  int64_t offset = 0;
  int64_t nonZero = 0;  // a byte known not to be zero, past the zeros seen last
  std::string error;
  // The window starts empty, so the first header always causes a load.
  auto holds = [&](int64_t from, int64_t count) {
    return from >= windowStart && from + count <= windowStart + int64_t(window.size());
  };
  auto load = [&](int64_t from) {
    window.resize(size_t(std::min(size - from, kWindowSize)));
    if (!readAt(fd, window.data(), window.size(), from, error)) return false;
    windowStart = from;
    if (windowReads) ++*windowReads;
    return true;
  };
  // With the largest payloads a record takes 65546 bytes: one window then holds 16 headers but
  // only 15 whole records, so a payload walk loads again at the sixteenth.
  while (size - offset >= SpoolFile::kHeaderSize) {
    if (!holds(offset, SpoolFile::kHeaderSize) && !load(offset)) return std::nullopt;
    std::span<const uint8_t> bytes(window);
    auto header = SpoolFile::readHeader(bytes.subspan(size_t(offset - windowStart)));
    int64_t next = offset + SpoolFile::kHeaderSize + header.length;
    if (next > size) break;
    // Zeros up to the end are what a file grown past its data holds (the rest of a block
    // before a hole, a file cut and written past the cut), not records.
    if (isZero(header) && offset >= nonZero) {
      auto found = firstNonZero(fd, offset, size);
      if (!found) return std::nullopt;
      // Remembered so that a long run of zeros is searched once, not again for each header in it.
      // With zeros from 0 up to a byte at 500, the headers at 0, 11, 22 and so on pass as empty
      // records after a single search.
      nonZero = *found;
      if (nonZero == size) break;
    }
    std::span<const uint8_t> payload;
    if (withPayload) {
      // The header may lie in the window while its payload runs past the end; loading again from
      // the record's start brings in both.
      if (!holds(offset, next - offset) && !load(offset)) return std::nullopt;
      payload = std::span<const uint8_t>(window).subspan(
          size_t(offset - windowStart + SpoolFile::kHeaderSize), size_t(header.length));
    }
    visit(offset, header, payload);
    offset = next;
  }
  return offset;
}

}  // namespace

std::optional<int64_t> scanRecords(
    int fd, int64_t size,
    const std::function<void(int64_t, const SpoolFile::RecordHeader&)>& record, int* windowReads) {
  return walkRecords(
      fd, size, false,
      [&](int64_t offset, const SpoolFile::RecordHeader& header, std::span<const uint8_t>) {
        if (record) record(offset, header);
      },
      windowReads);
}

std::optional<int64_t> readRecords(
    int fd, int64_t size,
    const std::function<void(const SpoolFile::RecordHeader&, std::span<const uint8_t>)>& record) {
  return walkRecords(
      fd, size, true,
      [&](int64_t, const SpoolFile::RecordHeader& header, std::span<const uint8_t> payload) {
        record(header, payload);
      },
      nullptr);
}

}  // namespace brimlow::spoolio
