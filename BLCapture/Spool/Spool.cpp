#include "BLCapture/Spool/Spool.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace brimlow {

LogHook Spool::log;

namespace {

int64_t after(int64_t seq) {
  return seq == std::numeric_limits<int64_t>::max() ? seq : seq + 1;
}

// Info files are small; one the size of a disk is no spool's.
constexpr int64_t kInfoLimit = 1 << 20;

// A name that stays inside the directory it is appended to.
bool isFileName(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find_first_of(std::string("/\0", 2)) == std::string::npos;
}

// The key names the data file, the info file and the info file's temporary ".<key>.json.XXXXXX".
bool isUsableKey(const std::string& key) {
  return isFileName(key) && key.size() + 13 <= NAME_MAX;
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
  return spoolio::checkDirectory(directory, error, unsafe);
}

}  // namespace

class Spool::Operation {
 public:
  explicit Operation(Spool& spool) : spool_(spool), lock_(spool.mutex_) {}
  ~Operation() {
    std::vector<std::string> lines = std::exchange(spool_.pendingLogs_, {});
    lock_.unlock();
    for (const auto& line : lines) log(line);
  }

 private:
  Spool& spool_;
  std::unique_lock<std::mutex> lock_;
};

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
  std::string refused;
  if (directory && directory->empty()) {
    refused = "no spool directory was given";
  } else if (directory && !(isFileName(info.sessionId) && isUsableKey(info.key()))) {
    refused = "the session id is not a file name";
  } else if (directory) {
    files = Files{*directory / (info.key() + ".bls"), *directory / (info.key() + ".json")};
  }
  auto spool = std::make_shared<Spool>(Passkey{}, std::move(info), std::move(files),
                                       std::move(frames), Origin::made);
  if (!refused.empty()) log("spool file not opened, keeping frames in memory: " + refused);
  return spool;
}

Spool::Spool(Passkey, SpoolInfo info, std::optional<Files> files, std::vector<SpoolFrame> frames,
             Origin origin)
    : isText_(info.isText()),
      isRecordMode_(info.isRecordMode()),
      isWholeAudio_(info.isWholeAudio()),
      key_(info.key()),
      memoryLimit_(isText_ ? 0 : kMemoryWindow),
      sessionId_(info.sessionId),
      info_(std::move(info)) {
  info_.mergeEqualKeys();
  std::map<int64_t, int64_t> storedNext;
  if (files) {
    fileURL_ = files->data;
    infoURL_ = files->info;
    openDataFile(origin, frames, storedNext);
  }
  acked_ = info_.ackedByChannel();
  for (const auto& [channel, seq] : acked_) nextSeqs_[channel] = after(seq);
  for (const auto& [channel, next] : storedNext) {
    nextSeqs_[channel] = std::max(nextSeqs_[channel], next);
  }
  for (auto& frame : frames) {
    int64_t& next = nextSeqs_[frame.channel];
    next = std::max(next, after(frame.seq));
    int64_t length = int64_t(frame.packet.size());
    entries_.push_back(Entry{std::move(frame), std::nullopt, length});
  }
  saveInfo();
  for (const auto& line : std::exchange(pendingLogs_, {})) log(line);
}

Spool::~Spool() = default;

void Spool::logLater(std::string line) {
  pendingLogs_.push_back(std::move(line));
}

void Spool::forgetFiles(const std::string& why) {
  fileURL_.reset();
  infoURL_.reset();
  logLater("spool file not opened, keeping frames in memory: " + why);
}

void Spool::openDataFile(Origin origin, std::vector<SpoolFrame>& frames,
                         std::map<int64_t, int64_t>& storedNext) {
  std::string error;
  bool unsafe = false;
  if (!ensureDirectory(fileURL_->parent_path(), error, unsafe)) {
    // Not our directory: write nothing there, not even the info file.
    if (unsafe) return forgetFiles(error);
    logLater("spool file not opened, keeping frames in memory: " + error);
    return;
  }
  spoolio::Fd fd = spoolio::openRegular(*fileURL_, O_RDWR | O_CREAT, error);
  if (!fd) {
    logLater("spool file not opened, keeping frames in memory: " + error);
    return;
  }
  // Two writers of one file overwrite each other's records, and the second one's info file
  // would replace the first one's acknowledgements: the second keeps to memory.
  if (int locked = spoolio::lockOwner(fd.get())) {
    return forgetFiles(locked == EAGAIN || locked == EACCES ? "the spool is open elsewhere"
                                                            : std::strerror(locked));
  }
  spoolio::removeTemporaries(*infoURL_);
  std::optional<int64_t> size = spoolio::size(fd.get());
  if (!size) {
    logLater("spool file not opened, keeping frames in memory: " +
             std::string(std::strerror(errno)));
    return;
  }
  bool infoFound = adoptStoredInfo();
  auto acked = info_.ackedByChannel();
  int64_t end = spoolio::dataEnd(fd.get(), *size);
  int64_t whole = 0;
  std::optional<std::vector<SpoolFrame>> stored;
  if (origin == Origin::resumed) stored = readStored(fd.get(), end, acked, whole);
  if (!stored) {
    auto scanned =
        spoolio::scanRecords(fd.get(), end, [&](int64_t, const SpoolFile::RecordHeader& header) {
          auto found = acked.find(header.channel);
          auto seq = SpoolFile::unacknowledgedSeq(
              header.seq, found == acked.end() ? std::nullopt : std::optional(found->second));
          if (seq) storedNext[header.channel] = std::max(storedNext[header.channel], after(*seq));
        });
    if (!scanned) {
      logLater("spool file not opened, keeping frames in memory: the data file could not be read");
      return;
    }
    whole = *scanned;
  }
  // A crash or a full disk inside a write leaves part of a record at the end: cut back to the
  // last whole one, or new records would be read as that part's payload.
  if (whole < *size) {
    if (!spoolio::truncate(fd.get(), whole, error)) {
      logLater("spool file not opened, keeping frames in memory: " + error);
      return;
    }
    logLater("spool file ended in a partial record: cut from " + std::to_string(*size) + " to " +
             std::to_string(whole) + " bytes");
  }
  if (stored) {
    frames = std::move(*stored);
  } else {
    keptLength_ = whole;
    if (origin == Origin::made && (whole > 0 || infoFound)) {
      logLater("spool carried over what was stored for " + key_ + ": " + std::to_string(whole) +
               " bytes");
    }
  }
  handle_ = std::move(fd);
  fileLength_ = whole;
}

// The info file on disk has the last word on acknowledgements; a spool made over it keeps its
// start and the roles of its channels too.
bool Spool::adoptStoredInfo() {
  auto content = spoolio::readWhole(*infoURL_, kInfoLimit);
  if (!content) return false;
  auto stored = SpoolInfo::decode(*content);
  if (!stored) return true;
  for (const auto& [channel, seq] : stored->ackedByChannel()) {
    auto [mark, fresh] = info_.acked.emplace(std::to_string(channel), seq);
    if (!fresh) mark->second = std::max(mark->second, seq);
  }
  for (const auto& [channel, role] : stored->rolesByChannel()) {
    info_.roles.emplace(std::to_string(channel), role);
  }
  info_.startedAt = std::min(info_.startedAt, stored->startedAt);
  return true;
}

std::optional<spoolio::Fd> Spool::claimFiles() {
  if (!finished_ || handle_ || !fileURL_) return spoolio::Fd();
  std::string error;
  int openError = 0;
  spoolio::Fd fd = spoolio::openRegular(*fileURL_, O_RDWR, error, &openError);
  if (!fd) return openError == ENOENT ? std::optional(spoolio::Fd()) : std::nullopt;
  if (spoolio::lockOwner(fd.get()) != 0) return std::nullopt;
  return fd;
}

bool Spool::saveInfo() {
  if (!infoURL_ || discarded_) {
    infoSaved_ = infoEverSaved_ = true;
    return true;
  }
  // After finish() another spool may own the files: its info file is not ours to replace.
  auto claim = claimFiles();
  if (!claim) return false;
  std::string error;
  if (!spoolio::replaceFile(*infoURL_, info_.encode(), error)) {
    if (!infoFailing_) logLater("spool info file not saved: " + error);
    infoFailing_ = true;
    infoSaved_ = false;
    return false;
  }
  infoFailing_ = false;
  infoSaved_ = infoEverSaved_ = true;
  return true;
}

std::optional<int64_t> Spool::writeRecord(const SpoolFrame& frame) {
  if (!handle_ || writesBroken_) return std::nullopt;
  SpoolBytes record = SpoolFile::encodeRecord(frame);
  std::string error;
  if (!spoolio::writeAt(handle_.get(), record.data(), record.size(), fileLength_, error)) {
    if (!writeFailing_) logLater("spool write failed: " + error);
    writeFailing_ = true;
    // Part of the record may be in the file; a shorter record written over it would leave
    // the rest behind as garbage.
    std::string cutError;
    if (!spoolio::truncate(handle_.get(), fileLength_, cutError)) {
      writesBroken_ = true;
      logLater("spool write failed: a partial record could not be removed from the data file");
    }
    return std::nullopt;
  }
  writeFailing_ = false;
  int64_t offset = fileLength_ + SpoolFile::kHeaderSize;
  fileLength_ += int64_t(record.size());
  return offset;
}

// Writes the entries that wait, in order, and stops at the first failure so that the file
// keeps the order of arrival; what failed is tried again next time.
void Spool::writeHeld() {
  if (!infoEverSaved_ && !saveInfo()) return;
  while (firstUnwritten_ < entries_.size()) {
    Entry& entry = entries_[firstUnwritten_];
    if (!entry.offset) {
      entry.offset = writeRecord(entry.frame);
      if (!entry.offset) return;
      // Held past the memory window only because it was not on disk.
      if (firstUnwritten_ < evictedUpTo_) SpoolBytes().swap(entry.frame.packet);
    }
    ++firstUnwritten_;
  }
}

void Spool::evictPackets() {
  size_t limit = entries_.size() > size_t(kMemoryWindow) ? entries_.size() - kMemoryWindow : 0;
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
  entries_.push_back(Entry{std::move(frame), std::nullopt, length});
  if (!infoSaved_) saveInfo();
  if (!spilling_ && int64_t(before) >= memoryLimit_ && handle_) spilling_ = true;
  if (spilling_) {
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
  if (!entries_.empty() && handle_) spilling_ = true;
  if (spilling_) writeHeld();
  if (handle_) {
    spoolio::syscalls().fsync(handle_.get());
    finished_ = true;
  }
  // Saved while the lock is still held.
  saveInfo();
  handle_.reset();
  reader_.reset();
}

void Spool::discard() {
  Operation operation(*this);
  auto claim = claimFiles();
  reader_.reset();
  // For good: a later acknowledgement or finish must not bring the info file back.
  discarded_ = true;
  if (!claim) return;
  if (fileURL_) ::unlink(fileURL_->c_str());
  if (infoURL_) ::unlink(infoURL_->c_str());
  handle_.reset();
}

int Spool::readHandle() {
  if (handle_) return handle_.get();
  if (reader_) return reader_.get();
  if (!fileURL_ || discarded_) return -1;
  std::string error;
  reader_ = spoolio::openRegular(*fileURL_, O_RDONLY, error);
  return reader_.get();
}

std::optional<SpoolBytes> Spool::readFile(int64_t offset, int64_t length, std::string& error) {
  // Only bytes this spool's file holds: a request past them is no record of ours. No record or
  // chunk comes near the cap, which keeps a wild length from asking for the whole file.
  constexpr int64_t kCap = int64_t(1) << 24;
  if (offset < 0 || length < 0 || length > kCap || offset > fileLength_ ||
      length > fileLength_ - offset) {
    error = "the record lies outside the data file";
    return std::nullopt;
  }
  int fd = readHandle();
  if (fd < 0) {
    error = "the data file cannot be opened";
    return std::nullopt;
  }
  SpoolBytes bytes(static_cast<size_t>(length));
  if (!spoolio::readAt(fd, bytes.data(), bytes.size(), offset, error)) return std::nullopt;
  return bytes;
}

// The payload with its record's header, which must still name the entry's frame: a file cut or
// written by someone else reads as a failure, never as another frame's bytes or zeros.
std::optional<SpoolBytes> Spool::readPayload(const Entry& entry, std::string& error) {
  int64_t length = std::min(entry.length, SpoolFile::kMaxPayload);
  auto record =
      readFile(*entry.offset - SpoolFile::kHeaderSize, SpoolFile::kHeaderSize + length, error);
  if (!record) return std::nullopt;
  if (SpoolFile::readHeader(*record) != recordHeader(entry)) {
    error = "the data file no longer holds the frame's record";
    return std::nullopt;
  }
  record->erase(record->begin(), record->begin() + SpoolFile::kHeaderSize);
  return record;
}

SpoolFile::RecordHeader Spool::recordHeader(const Entry& entry) {
  const SpoolFrame& frame = entry.frame;
  return SpoolFile::RecordHeader{frame.channel & 0xFF, frame.seq & 0xFFFFFFFF, frame.t & 0xFFFFFFFF,
                                 std::min(entry.length, SpoolFile::kMaxPayload)};
}

bool Spool::evicted(const Entry& entry) const {
  return entry.frame.packet.empty() && entry.length > 0 && entry.offset.has_value();
}

std::optional<SpoolFrame> Spool::handOut(size_t index) {
  Entry& entry = entries_[index];
  SpoolFrame frame = entry.frame;
  if (evicted(entry)) {
    std::string error;
    auto payload = readPayload(entry, error);
    // An empty packet would pass for the frame itself and be acknowledged: hold it back.
    if (!payload) {
      // Once for a run of failures; a payload tried again never logs again.
      if (!entry.unreadable && !readFailing_) logLater("spool read failed: " + error);
      if (!entry.unreadable) ++unreadable_;
      entry.unreadable = readFailing_ = true;
      return std::nullopt;
    }
    readFailing_ = false;
    frame.packet = std::move(*payload);
  }
  if (entry.unreadable) --unreadable_;
  entry.unreadable = false;
  entry.sent = true;
  sentUpTo_ = std::max(sentUpTo_, index + 1);
  return frame;
}

std::optional<SpoolFrame> Spool::nextUnsent() {
  Operation operation(*this);
  for (size_t i = sentUpTo_; i < entries_.size(); ++i) {
    if (entries_[i].sent || entries_[i].unreadable) continue;
    if (auto frame = handOut(i)) return frame;
  }
  // Nothing else to hand out: one payload that failed before is tried again, in turn.
  if (unreadable_ == 0) return std::nullopt;
  for (size_t tried = 0; tried < entries_.size(); ++tried) {
    size_t i = (retryFrom_ + tried) % entries_.size();
    if (!entries_[i].unreadable) continue;
    retryFrom_ = i + 1;
    return handOut(i);
  }
  return std::nullopt;
}

void Spool::markAllUnsent() {
  Operation operation(*this);
  for (auto& entry : entries_) entry.sent = entry.unreadable = false;
  sentUpTo_ = 0;
  unreadable_ = 0;
}

bool Spool::hasUnsent() {
  Operation operation(*this);
  return std::any_of(entries_.begin() + std::min(sentUpTo_, entries_.size()), entries_.end(),
                     [](const Entry& entry) { return !entry.sent && !entry.unreadable; });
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
  firstUnwritten_ -= coveredBefore(firstUnwritten_);
  std::erase_if(entries_, covered);
  unreadable_ = size_t(std::count_if(entries_.begin(), entries_.end(),
                                     [](const Entry& entry) { return entry.unreadable; }));
  info_.acked[std::to_string(channel)] = upTo;
  if (spilling_ && entries_.empty()) {
    spilling_ = false;
    firstUnwritten_ = 0;
    truncateFile();
  }
  saveInfo();
}

void Spool::truncateFile() {
  // Records this spool never read back must outlive its own acknowledgements.
  if (!handle_ || fileLength_ <= keptLength_) return;
  std::string error;
  // When the cut fails the old records stay, and new ones go after them, never over them.
  if (!spoolio::truncate(handle_.get(), keptLength_, error)) return;
  fileLength_ = keptLength_;
  ++generation_;
}

std::optional<SpoolBytes> Spool::read(int64_t offset, int64_t length) {
  Operation operation(*this);
  std::string error;
  return readFile(offset, length, error);
}

std::optional<SpoolUpload> Spool::makeUpload() {
  Operation operation(*this);
  SpoolUpload upload;
  auto checks = std::make_shared<SpoolRecordChecks>();
  int64_t piecesLength = 0;
  for (const auto& entry : entries_) {
    if (entry.offset) {
      upload.addRecord(*entry.offset - SpoolFile::kHeaderSize, recordHeader(entry), *checks);
      piecesLength += SpoolFile::recordSize(entry.length);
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
  upload.read = [spool = shared_from_this(), generation = generation_, checks](int64_t offset,
                                                                               int64_t count) {
    return spool->readUploadChunk(generation, offset, count, *checks);
  };
  return upload;
}

std::optional<SpoolBytes> Spool::readUploadChunk(uint64_t generation, int64_t offset, int64_t count,
                                                 const SpoolRecordChecks& checks) {
  Operation operation(*this);
  // Offsets from before a cut would read whatever records were written there since.
  if (generation != generation_) return std::nullopt;
  return checks.read(offset, count, fileLength_, [this](int64_t at, int64_t length) {
    std::string error;
    return readFile(at, length, error);
  });
}

std::optional<std::vector<SpoolFrame>> Spool::allFrames() {
  Operation operation(*this);
  std::vector<SpoolFrame> frames;
  frames.reserve(entries_.size());
  for (const auto& entry : entries_) {
    frames.push_back(entry.frame);
    if (!evicted(entry)) continue;
    std::string error;
    auto payload = readPayload(entry, error);
    if (!payload) return std::nullopt;
    frames.back().packet = std::move(*payload);
  }
  return frames;
}

}  // namespace brimlow
