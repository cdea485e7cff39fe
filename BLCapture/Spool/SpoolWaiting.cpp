// The static side of Spool: spools that wait on disk, found, read back, reopened, uploaded
// straight from their files and removed. Nothing here touches a live spool.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "BLCapture/Spool/Spool.h"

namespace brimlow {
namespace {

// Info files are small; one the size of a disk is no spool's.
constexpr int64_t infoLimit = 1 << 20;

bool isAcked(const std::map<int64_t, int64_t>& acked, int64_t channel, int64_t seq) {
  auto found = acked.find(channel);
  return found != acked.end() && seq <= found->second;
}

}  // namespace

std::vector<SpoolWaiting> Spool::waiting(const Path& directory) {
  std::vector<std::pair<std::string, SpoolWaiting>> found;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return {};
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    Path infoPath = directory / name;
    // Opened without blocking and refused unless regular: a FIFO must not hold the scan.
    auto content = spoolio::readWhole(infoPath, infoLimit);
    if (!content) continue;
    auto info = SpoolInfo::decode(*content);
    if (!info) continue;
    Path dataPath = directory / (name.substr(0, name.size() - 5) + ".bls");
    struct stat status {};
    int64_t bytes = ::lstat(dataPath.c_str(), &status) == 0 && S_ISREG(status.st_mode)
                        ? int64_t(status.st_size)
                        : 0;
    found.emplace_back(name, SpoolWaiting{std::move(*info), dataPath, infoPath, bytes});
  }
  ::closedir(listing);
  // Equal start times in name order, so that every listing agrees.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.second.info.startedAt != b.second.info.startedAt) {
      return a.second.info.startedAt < b.second.info.startedAt;
    }
    return a.first < b.first;
  });
  std::vector<SpoolWaiting> result;
  for (auto& [name, spool] : found) result.push_back(std::move(spool));
  return result;
}

std::optional<std::vector<SpoolFrame>> Spool::storedFrames(const SpoolWaiting& waiting) {
  std::string error;
  int openError = 0;
  spoolio::Fd fd = spoolio::openRegular(waiting.fileURL, O_RDONLY, error, &openError);
  if (!fd) {
    if (openError == ENOENT) return std::vector<SpoolFrame>{};
    return std::nullopt;
  }
  auto size = spoolio::size(fd.get());
  if (!size) return std::nullopt;
  SpoolBytes bytes(static_cast<size_t>(*size));
  if (!spoolio::readAt(fd.get(), bytes.data(), bytes.size(), 0, error)) return std::nullopt;
  auto acked = waiting.info.ackedByChannel();
  std::set<std::pair<int64_t, int64_t>> kept;
  std::vector<SpoolFrame> frames;
  for (auto& frame : SpoolFile::decodeRecords(bytes)) {
    if (isAcked(acked, frame.channel, frame.seq)) continue;
    if (!kept.emplace(frame.channel, frame.seq).second) continue;
    frames.push_back(std::move(frame));
  }
  return frames;
}

std::shared_ptr<Spool> Spool::resume(const SpoolWaiting& waiting) {
  auto frames = storedFrames(waiting);
  // The files where the spool was found, whatever its info says its name is.
  Files files{waiting.fileURL, waiting.infoURL};
  auto spool = std::make_shared<Spool>(Passkey{}, waiting.info, files,
                                       frames.value_or(std::vector<SpoolFrame>{}),
                                       /*keepOldRecords=*/!frames.has_value());
  return spool;
}

std::optional<SpoolUpload> Spool::upload(const SpoolWaiting& waiting) {
  bool text = waiting.info.isText();
  auto roles = waiting.info.rolesByChannel();
  std::string error;
  int openError = 0;
  auto fd = std::make_shared<spoolio::Fd>(
      spoolio::openRegular(waiting.fileURL, O_RDONLY, error, &openError));
  if (!*fd) {
    if (openError != ENOENT) return std::nullopt;
    SpoolUpload empty;
    empty.head = SpoolFile::uploadHeader(0, roles, text);
    empty.length = int64_t(empty.head.size());
    empty.read = [](int64_t, int64_t) { return std::optional<SpoolBytes>(); };
    return empty;
  }
  auto size = spoolio::size(fd->get());
  if (!size) return std::nullopt;
  SpoolUpload upload;
  auto acked = waiting.info.ackedByChannel();
  std::set<std::pair<int64_t, int64_t>> taken;
  int64_t piecesLength = 0;
  auto scanned = spoolio::scanRecords(
      fd->get(), *size, [&](int64_t offset, const SpoolFile::RecordHeader& header) {
        if (isAcked(acked, header.channel, header.seq)) return;
        if (!taken.emplace(header.channel, header.seq).second) return;
        int64_t recordLength = SpoolFile::headerSize + header.length;
        upload.addFileRange(offset, recordLength);
        piecesLength += recordLength;
        ++upload.frames;
      });
  if (!scanned) return std::nullopt;
  upload.head = SpoolFile::uploadHeader(upload.frames, roles, text);
  upload.length = int64_t(upload.head.size()) + piecesLength;
  upload.read = [fd](int64_t offset, int64_t count) -> std::optional<SpoolBytes> {
    SpoolBytes bytes(static_cast<size_t>(count));
    std::string error;
    if (!spoolio::readAt(fd->get(), bytes.data(), bytes.size(), offset, error)) {
      return std::nullopt;
    }
    return bytes;
  };
  return upload;
}

void Spool::remove(const SpoolWaiting& waiting) {
  ::unlink(waiting.fileURL.c_str());
  ::unlink(waiting.infoURL.c_str());
}

}  // namespace brimlow
