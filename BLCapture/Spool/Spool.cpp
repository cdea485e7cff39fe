#include "BLCapture/Spool/Spool.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace brimlow {
namespace {

std::mutex logMutex;
Spool::Log& logHook() {
  static Spool::Log hook;
  return hook;
}

void emit(const std::string& line) {
  Spool::Log hook;
  {
    std::lock_guard lock(logMutex);
    hook = logHook();
  }
  if (hook) hook(line);
}

int64_t after(int64_t seq) {
  return seq == std::numeric_limits<int64_t>::max() ? seq : seq + 1;
}

// A name that stays inside the directory it is appended to.
bool isFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

std::optional<std::string> absoluteEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::string(value);
}

// Makes the directory and what leads to it (new ones private), then insists that the
// directory itself is a real directory of this user that nobody else can write to.
bool ensureDirectory(std::filesystem::path directory, std::string& error, bool& unsafe) {
  directory = directory.lexically_normal();
  if (!directory.has_filename() && directory.has_parent_path()) directory = directory.parent_path();
  std::filesystem::path sofar;
  for (const auto& part : directory) {
    sofar /= part;
    if (part == sofar.root_path() || part.empty()) continue;
    if (::mkdir(sofar.c_str(), 0700) != 0 && errno != EEXIST) {
      error = std::strerror(errno);
      return false;
    }
  }
  struct stat status {};
  if (::lstat(directory.c_str(), &status) != 0) {
    error = std::strerror(errno);
    return false;
  }
  unsafe = true;
  if (!S_ISDIR(status.st_mode)) {
    error = "the spool directory is not a directory";
  } else if (status.st_uid != ::geteuid()) {
    error = "the spool directory belongs to another user";
  } else if ((status.st_mode & 022) != 0) {
    error = "the spool directory is open to other users";
  } else {
    unsafe = false;
    return true;
  }
  return false;
}

}  // namespace

class Spool::Operation {
 public:
  explicit Operation(Spool& spool) : spool_(spool), lock_(spool.mutex_) {}
  ~Operation() {
    std::vector<std::string> lines = std::exchange(spool_.pendingLogs_, {});
    lock_.unlock();
    for (const auto& line : lines) emit(line);
  }

 private:
  Spool& spool_;
  std::unique_lock<std::mutex> lock_;
};

void Spool::setLog(Log log) {
  std::lock_guard lock(logMutex);
  logHook() = std::move(log);
}

Spool::Path Spool::directory() {
  if (auto data = absoluteEnv("XDG_DATA_HOME")) return Path(*data) / "spool";
  std::optional<std::string> home = absoluteEnv("HOME");
  if (!home) {
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found &&
        found->pw_dir && found->pw_dir[0] == '/') {
      home = found->pw_dir;
    }
  }
  if (home) return Path(*home) / ".local" / "share" / "spool";
  // Shared by every user: a directory of our own, which creation insists is ours and private.
  Path temporary = absoluteEnv("TMPDIR").value_or("/tmp");
  return temporary / ("spool-" + std::to_string(::geteuid()));
}

std::shared_ptr<Spool> Spool::make(SpoolInfo info, std::optional<Path> directory) {
  return create(std::move(info), std::move(directory), {});
}

std::shared_ptr<Spool> Spool::create(SpoolInfo info, std::optional<Path> directory,
                                     std::vector<SpoolFrame> frames) {
  std::optional<Files> files;
  bool named = isFileName(info.sessionId) && isFileName(info.key());
  if (directory && named) {
    files = Files{*directory / (info.key() + ".bls"), *directory / (info.key() + ".json")};
  }
  auto spool = std::make_shared<Spool>(Passkey{}, std::move(info), std::move(files),
                                       std::move(frames), false);
  if (directory && !named) {
    emit("spool file not opened, keeping frames in memory: the session id is not a file name");
  }
  return spool;
}

Spool::Spool(Passkey, SpoolInfo info, std::optional<Files> files, std::vector<SpoolFrame> frames,
             bool keepOldRecords)
    : isText_(info.isText()),
      isRecordMode_(info.isRecordMode()),
      isWholeAudio_(info.isWholeAudio()),
      key_(info.key()),
      memoryLimit_(isText_ ? 0 : memoryWindow),
      sessionId_(info.sessionId),
      info_(std::move(info)),
      keepOldRecords_(keepOldRecords) {
  acked_ = info_.ackedByChannel();
  for (const auto& [channel, seq] : acked_) nextSeqs_[channel] = after(seq);
  for (auto& frame : frames) {
    int64_t& next = nextSeqs_[frame.channel];
    next = std::max(next, after(frame.seq));
    int64_t length = int64_t(frame.packet.size());
    entries_.push_back(Entry{std::move(frame), std::nullopt, length, false});
  }
  if (files) {
    fileURL_ = files->data;
    infoURL_ = files->info;
    openDataFile(files->data.parent_path());
  }
  saveInfo();
  for (const auto& line : std::exchange(pendingLogs_, {})) emit(line);
}

Spool::~Spool() = default;

void Spool::log(std::string line) {
  pendingLogs_.push_back(std::move(line));
}

void Spool::openDataFile(const Path& directory) {
  std::string error;
  bool unsafe = false;
  if (!ensureDirectory(directory, error, unsafe)) {
    // Not our directory: write nothing there, not even the info file.
    if (unsafe) {
      fileURL_.reset();
      infoURL_.reset();
    }
    log("spool file not opened, keeping frames in memory: " + error);
    return;
  }
  spoolio::Fd fd = spoolio::openRegular(*fileURL_, O_RDWR | O_CREAT, error);
  std::optional<int64_t> size = fd ? spoolio::size(fd.get()) : std::nullopt;
  if (fd && !size) error = std::strerror(errno);
  // A crash or a full disk inside a write leaves part of a record at the end: cut back to the
  // last whole one, or new records would be read as that part's payload.
  std::optional<int64_t> whole = size ? spoolio::scanRecords(fd.get(), *size) : std::nullopt;
  if (size && !whole) error = "the data file could not be read";
  if (whole && *whole < *size) {
    if (spoolio::truncate(fd.get(), *whole, error)) {
      log("spool file ended in a partial record: cut from " + std::to_string(*size) + " to " +
          std::to_string(*whole) + " bytes");
    } else {
      whole.reset();
    }
  }
  if (!whole) {
    log("spool file not opened, keeping frames in memory: " + error);
    return;
  }
  handle_ = std::move(fd);
  fileLength_ = *whole;
}

void Spool::saveInfo() {
  if (!infoURL_ || discarded_) return;
  spoolio::replaceFile(*infoURL_, info_.encode());
}

std::optional<int64_t> Spool::writeRecord(const SpoolFrame& frame) {
  if (!handle_) return std::nullopt;
  if (writesBroken_) {
    log("spool write failed: a partial record could not be removed from the data file");
    return std::nullopt;
  }
  SpoolBytes record = SpoolFile::encodeRecord(frame);
  std::string error;
  if (!spoolio::writeAt(handle_.get(), record.data(), record.size(), fileLength_, error)) {
    log("spool write failed: " + error);
    // Part of the record may be in the file; a shorter record written over it would leave
    // the rest behind as garbage.
    std::string cutError;
    if (!spoolio::truncate(handle_.get(), fileLength_, cutError)) writesBroken_ = true;
    return std::nullopt;
  }
  int64_t offset = fileLength_ + SpoolFile::headerSize;
  fileLength_ += int64_t(record.size());
  return offset;
}

void Spool::writeHeld() {
  for (auto& entry : entries_) {
    if (!entry.offset) entry.offset = writeRecord(entry.frame);
  }
}

void Spool::evictPackets() {
  size_t limit = entries_.size() > size_t(memoryWindow) ? entries_.size() - memoryWindow : 0;
  for (size_t i = evictedUpTo_; i < limit; ++i) {
    if (entries_[i].offset) SpoolBytes().swap(entries_[i].frame.packet);
  }
  evictedUpTo_ = std::max(evictedUpTo_, limit);
}

void Spool::append(SpoolFrame frame) {
  Operation operation(*this);
  appendHeld(std::move(frame));
}

void Spool::appendHeld(SpoolFrame frame) {
  size_t before = entries_.size();
  int64_t length = int64_t(frame.packet.size());
  Entry entry{std::move(frame), std::nullopt, length, false};
  if (spilling_) entry.offset = writeRecord(entry.frame);
  entries_.push_back(std::move(entry));
  if (spilling_) {
    evictPackets();
  } else if (int64_t(before) >= memoryLimit_ && handle_) {
    spilling_ = true;
    writeHeld();
    evictPackets();
  }
}

void Spool::appendLine(const TranscribedLine& line) {
  Operation operation(*this);
  auto next = nextSeqs_.find(line.channel);
  int64_t seq = next == nextSeqs_.end() ? 0 : next->second;
  appendHeld(SpoolFile::frame(line, seq));
  nextSeqs_[line.channel] = after(seq);
}

void Spool::noteSeq(int64_t channel, int64_t seq) {
  Operation operation(*this);
  auto next = nextSeqs_.find(channel);
  int64_t raised = after(seq);
  if (next == nextSeqs_.end()) {
    nextSeqs_[channel] = std::max<int64_t>(0, raised);
  } else {
    next->second = std::max(next->second, raised);
  }
}

void Spool::setRoles(const std::map<int64_t, std::string>& roles) {
  Operation operation(*this);
  info_.roles.clear();
  for (const auto& [channel, role] : roles) info_.roles[std::to_string(channel)] = role;
  saveInfo();
}

void Spool::setDeviceFile(const std::string& name) {
  Operation operation(*this);
  if (name.empty() || info_.deviceFile == name) return;
  info_.deviceFile = name;
  saveInfo();
}

void Spool::noteVoices(int64_t voices) {
  Operation operation(*this);
  if (info_.voices ? *info_.voices < voices : voices > 0) {
    info_.voices = voices;
    saveInfo();
  }
}

void Spool::finish() {
  Operation operation(*this);
  if (!entries_.empty() && handle_ && !spilling_) {
    spilling_ = true;
    writeHeld();
  }
  if (handle_) ::fsync(handle_.get());
  handle_.reset();
  reader_.reset();
  saveInfo();
}

void Spool::discard() {
  Operation operation(*this);
  handle_.reset();
  reader_.reset();
  // For good: a later acknowledgement or finish must not bring the info file back.
  discarded_ = true;
  if (fileURL_) ::unlink(fileURL_->c_str());
  if (infoURL_) ::unlink(infoURL_->c_str());
}

int Spool::readHandle() {
  if (handle_) return handle_.get();
  if (reader_) return reader_.get();
  if (!fileURL_ || discarded_) return -1;
  std::string error;
  reader_ = spoolio::openRegular(*fileURL_, O_RDONLY, error);
  return reader_.get();
}

std::optional<SpoolBytes> Spool::readPayload(int64_t offset, int64_t length, std::string& error) {
  int fd = readHandle();
  if (fd < 0) {
    error = "the data file cannot be opened";
    return std::nullopt;
  }
  SpoolBytes bytes(static_cast<size_t>(length));
  if (!spoolio::readAt(fd, bytes.data(), bytes.size(), offset, error)) return std::nullopt;
  return bytes;
}

bool Spool::evicted(const Entry& entry) const {
  return entry.frame.packet.empty() && entry.length > 0 && entry.offset.has_value();
}

std::optional<SpoolFrame> Spool::nextUnsent() {
  Operation operation(*this);
  size_t i = sentUpTo_;
  while (i < entries_.size() && entries_[i].sent) ++i;
  if (i == entries_.size()) return std::nullopt;
  Entry& entry = entries_[i];
  SpoolFrame frame = entry.frame;
  if (evicted(entry)) {
    std::string error;
    auto payload = readPayload(*entry.offset, std::min(entry.length, SpoolFile::maxPayload), error);
    // An empty packet would pass for the frame itself and be acknowledged: hold it back.
    if (!payload) {
      log("spool read failed: " + error);
      return std::nullopt;
    }
    frame.packet = std::move(*payload);
  }
  entry.sent = true;
  sentUpTo_ = i + 1;
  return frame;
}

void Spool::markAllUnsent() {
  Operation operation(*this);
  for (auto& entry : entries_) entry.sent = false;
  sentUpTo_ = 0;
}

bool Spool::hasUnsent() {
  Operation operation(*this);
  return std::any_of(entries_.begin() + std::min(sentUpTo_, entries_.size()), entries_.end(),
                     [](const Entry& entry) { return !entry.sent; });
}

int64_t Spool::count() {
  Operation operation(*this);
  return int64_t(entries_.size());
}

std::map<int64_t, int64_t> Spool::acked() {
  Operation operation(*this);
  return acked_;
}

std::map<int64_t, int64_t> Spool::nextSeqs() {
  Operation operation(*this);
  return nextSeqs_;
}

void Spool::setNextSeqs(std::map<int64_t, int64_t> seqs) {
  Operation operation(*this);
  nextSeqs_ = std::move(seqs);
}

SpoolInfo Spool::info() {
  Operation operation(*this);
  return info_;
}

void Spool::setInfo(SpoolInfo info) {
  Operation operation(*this);
  info_ = std::move(info);
}

bool Spool::isSpilling() {
  Operation operation(*this);
  return spilling_;
}

int64_t Spool::fileLength() {
  Operation operation(*this);
  return fileLength_;
}

void Spool::ack(int64_t channel, int64_t upTo) {
  Operation operation(*this);
  auto known = acked_.find(channel);
  if (known != acked_.end() ? known->second >= upTo : upTo < 0) return;
  acked_[channel] = upTo;
  auto covered = [&](const Entry& entry) {
    return entry.frame.channel == channel && entry.frame.seq <= upTo;
  };
  auto coveredBefore = [&](size_t index) {
    return size_t(std::count_if(entries_.begin(),
                                entries_.begin() + std::min(index, entries_.size()), covered));
  };
  evictedUpTo_ -= coveredBefore(evictedUpTo_);
  sentUpTo_ -= coveredBefore(sentUpTo_);
  std::erase_if(entries_, covered);
  info_.acked[std::to_string(channel)] = upTo;
  if (spilling_ && entries_.empty()) {
    spilling_ = false;
    truncateFile();
  }
  saveInfo();
}

void Spool::truncateFile() {
  // Records this spool never read back must outlive its own acknowledgements.
  if (!handle_ || keepOldRecords_) return;
  std::string error;
  // When the cut fails the old records stay, and new ones go after them, never over them.
  if (!spoolio::truncate(handle_.get(), 0, error)) return;
  fileLength_ = 0;
  ++generation_;
}

std::optional<SpoolBytes> Spool::read(int64_t offset, int64_t length) {
  Operation operation(*this);
  std::string error;
  return readPayload(offset, length, error);
}

std::optional<SpoolUpload> Spool::makeUpload() {
  Operation operation(*this);
  SpoolUpload upload;
  int64_t piecesLength = 0;
  for (const auto& entry : entries_) {
    if (entry.offset) {
      int64_t size = SpoolFile::recordSize(entry.length);
      upload.addFileRange(*entry.offset - SpoolFile::headerSize, size);
      piecesLength += size;
    } else {
      upload.pieces.push_back(entry.frame);
      piecesLength += SpoolFile::recordSize(int64_t(entry.frame.packet.size()));
    }
  }
  bool needsFile = std::any_of(upload.pieces.begin(), upload.pieces.end(), [](const auto& piece) {
    return std::holds_alternative<SpoolUpload::FilePiece>(piece);
  });
  if (needsFile && readHandle() < 0) return std::nullopt;
  upload.frames = int64_t(entries_.size());
  upload.head = SpoolFile::uploadHeader(upload.frames, info_.rolesByChannel(), isText_);
  upload.length = int64_t(upload.head.size()) + piecesLength;
  upload.read = [spool = shared_from_this(), generation = generation_](int64_t offset,
                                                                       int64_t count) {
    return spool->readUploadChunk(generation, offset, count);
  };
  return upload;
}

std::optional<SpoolBytes> Spool::readUploadChunk(uint64_t generation, int64_t offset,
                                                 int64_t count) {
  Operation operation(*this);
  // Offsets from before a cut would read whatever records were written there since.
  if (generation != generation_) return std::nullopt;
  std::string error;
  return readPayload(offset, count, error);
}

std::optional<std::vector<SpoolFrame>> Spool::allFrames() {
  Operation operation(*this);
  std::vector<SpoolFrame> frames;
  frames.reserve(entries_.size());
  for (const auto& entry : entries_) {
    frames.push_back(entry.frame);
    if (!evicted(entry)) continue;
    std::string error;
    auto payload = readPayload(*entry.offset, std::min(entry.length, SpoolFile::maxPayload), error);
    if (!payload) return std::nullopt;
    frames.back().packet = std::move(*payload);
  }
  return frames;
}

}  // namespace brimlow
