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
constexpr int64_t kInfoLimit = 1 << 20;

std::optional<int64_t> ackedOn(const std::map<int64_t, int64_t>& acked, int64_t channel) {
  auto found = acked.find(channel);
  return found == acked.end() ? std::nullopt : std::optional(found->second);
}

bool directoryUsable(const std::filesystem::path& directory) {
  std::string error;
  bool unsafe = false;
  return spoolio::checkDirectory(directory, error, unsafe);
}

// The data file opened for reading when no owner writes it: nothing when it is owned or cannot
// be opened; `missing` says it does not exist.
std::optional<spoolio::Fd> openUnowned(const std::filesystem::path& path, bool& missing) {
  std::string error;
  int openError = 0;
  spoolio::Fd fd = spoolio::openRegular(path, O_RDONLY, error, &openError);
  missing = !fd && openError == ENOENT;
  if (!fd || spoolio::isOwned(fd.get())) return std::nullopt;
  return fd;
}

// ".<base>.json.XXXXXX" left by a save that was killed: removed when no owner may be saving.
void removeLeftover(const std::filesystem::path& directory, const std::string& name) {
  std::string info = name.substr(1, name.size() - 8);
  if (info.size() <= 5 || info.compare(info.size() - 5, 5, ".json") != 0) return;
  if (!spoolio::isTemporaryOf(name, info)) return;
  bool missing = false;
  auto data = openUnowned(directory / (info.substr(0, info.size() - 5) + ".bls"), missing);
  if (data || missing) ::unlink((directory / name).c_str());
}

}  // namespace

std::vector<SpoolWaiting> Spool::waiting(const Path& directory) {
  if (!directoryUsable(directory)) return {};
  std::vector<std::pair<std::string, SpoolWaiting>> found;
  std::vector<std::string> leftovers;
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return {};
  while (const dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name.size() > 8 && name[0] == '.') leftovers.push_back(name);
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    Path infoPath = directory / name;
    // Opened without blocking and refused unless regular: a FIFO must not hold the scan.
    auto content = spoolio::readWhole(infoPath, kInfoLimit);
    if (!content) continue;
    auto info = SpoolInfo::decode(*content);
    if (!info) continue;
    Path dataPath = directory / (name.substr(0, name.size() - 5) + ".bls");
    std::string error;
    spoolio::Fd data = spoolio::openRegular(dataPath, O_RDONLY, error);
    // A live spool is its owner's: its records may be half written.
    if (data && spoolio::isOwned(data.get())) continue;
    auto size = data ? spoolio::size(data.get()) : std::nullopt;
    found.emplace_back(name, SpoolWaiting{std::move(*info), dataPath, infoPath, size.value_or(0)});
  }
  ::closedir(listing);
  for (const auto& name : leftovers) removeLeftover(directory, name);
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

std::optional<std::vector<SpoolFrame>> Spool::readStored(int fd, int64_t size,
                                                         const std::map<int64_t, int64_t>& acked,
                                                         int64_t& whole) {
  try {
    std::set<std::pair<int64_t, int64_t>> kept;
    std::vector<SpoolFrame> frames;
    auto end = spoolio::readRecords(
        fd, spoolio::dataEnd(fd, size),
        [&](const SpoolFile::RecordHeader& header, std::span<const uint8_t> payload) {
          auto seq = SpoolFile::unacknowledgedSeq(header.seq, ackedOn(acked, header.channel));
          if (!seq || !kept.emplace(header.channel, *seq).second) return;
          frames.push_back(SpoolFrame{header.channel, *seq, header.t,
                                      SpoolBytes(payload.begin(), payload.end())});
        });
    if (!end) return std::nullopt;
    whole = *end;
    return frames;
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<std::vector<SpoolFrame>> Spool::storedFrames(const SpoolWaiting& waiting) {
  if (!directoryUsable(waiting.fileURL.parent_path())) return std::nullopt;
  bool missing = false;
  auto fd = openUnowned(waiting.fileURL, missing);
  if (!fd) return missing ? std::optional(std::vector<SpoolFrame>{}) : std::nullopt;
  auto size = spoolio::size(fd->get());
  if (!size) return std::nullopt;
  int64_t whole = 0;
  return readStored(fd->get(), *size, waiting.info.ackedByChannel(), whole);
}

std::shared_ptr<Spool> Spool::resume(const SpoolWaiting& waiting) {
  // The files where the spool was found, whatever its info says its name is. Its frames are
  // read once the spool owns the file, so that nobody writes it meanwhile.
  Files files{waiting.fileURL, waiting.infoURL};
  return std::make_shared<Spool>(Passkey{}, waiting.info, files, std::vector<SpoolFrame>{},
                                 Origin::resumed);
}

std::optional<SpoolUpload> Spool::upload(const SpoolWaiting& waiting) {
  bool text = waiting.info.isText();
  auto roles = waiting.info.rolesByChannel();
  if (!directoryUsable(waiting.fileURL.parent_path())) return std::nullopt;
  bool missing = false;
  auto opened = openUnowned(waiting.fileURL, missing);
  if (!opened) {
    if (!missing) return std::nullopt;
    SpoolUpload empty;
    empty.head = SpoolFile::uploadHeader(0, roles, text);
    empty.length = int64_t(empty.head.size());
    empty.read = [](int64_t, int64_t) { return std::optional<SpoolBytes>(); };
    return empty;
  }
  auto fd = std::make_shared<spoolio::Fd>(std::move(*opened));
  auto size = spoolio::size(fd->get());
  if (!size) return std::nullopt;
  SpoolUpload upload;
  auto checks = std::make_shared<SpoolRecordChecks>();
  auto acked = waiting.info.ackedByChannel();
  std::set<std::pair<int64_t, int64_t>> taken;
  int64_t piecesLength = 0;
  auto scanned = spoolio::scanRecords(fd->get(), spoolio::dataEnd(fd->get(), *size),
                                      [&](int64_t offset, const SpoolFile::RecordHeader& header) {
                                        auto seq = SpoolFile::unacknowledgedSeq(
                                            header.seq, ackedOn(acked, header.channel));
                                        if (!seq || !taken.emplace(header.channel, *seq).second)
                                          return;
                                        upload.addRecord(offset, header, *checks);
                                        piecesLength += SpoolFile::kHeaderSize + header.length;
                                        ++upload.frames;
                                      });
  if (!scanned) return std::nullopt;
  upload.head = SpoolFile::uploadHeader(upload.frames, roles, text);
  upload.length = int64_t(upload.head.size()) + piecesLength;
  // A later owner may rewrite the file while the upload is read: every chunk is checked.
  upload.read = [fd, checks, end = *scanned](int64_t offset, int64_t count) {
    return checks->read(offset, count, end, [&fd](int64_t at, int64_t length) {
      return spoolio::readBytes(fd->get(), at, length);
    });
  };
  return upload;
}

void Spool::remove(const SpoolWaiting& waiting) {
  std::string error;
  spoolio::Fd data = spoolio::openRegular(waiting.fileURL, O_RDONLY, error);
  // A live spool's files are its owner's.
  if (data && spoolio::isOwned(data.get())) return;
  ::unlink(waiting.fileURL.c_str());
  ::unlink(waiting.infoURL.c_str());
}

}  // namespace brimlow
