// The store of one spool: a run's frames (or a text spool's lines) in arrival order, the newest
// 34 payloads in memory and the rest in the data file, an info file kept up to date, and the
// send, acknowledge and read-back cycle. Files live in one directory as <key>.bls and
// <key>.json, private to the user. Nothing in a capture run uses it; its readers are later
// processes, so its files stay readable after a crash at any point.
//
// Operations run one at a time under the spool's own lock, so an upload may be read on another
// thread while the spool goes on appending; the log hook is called after the lock is released.
// No operation throws.
//
// A spool with files owns them: the data file carries an owner's lock until finish() or
// discard(), a second spool of the same key (in any process) keeps its frames in memory, and
// waiting() leaves owned spools out. A spool made where an earlier one left frames keeps them:
// new records follow them and nothing cuts them. Frames that fail to be written (a full disk)
// stay in memory and are written again, in order, at the next append or at finish().
//
//   auto spool = Spool::make(info, Spool::directory());
//   spool->append(frame);
//   while (auto next = spool->nextUnsent()) send(*next);
//   spool->ack(0, 41);
//   spool->finish();
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BLCapture/Core/LogHook.h"
#include "BLCapture/Core/TranscribedLine.h"
#include "BLCapture/Spool/SpoolFrame.h"
#include "BLCapture/Spool/SpoolIO.h"
#include "BLCapture/Spool/SpoolInfo.h"
#include "BLCapture/Spool/SpoolUpload.h"
#include "BLCapture/Spool/SpoolWaiting.h"

namespace brimlow {

class Spool : public std::enable_shared_from_this<Spool> {
  struct Passkey {};

 public:
  using Path = std::filesystem::path;

  // Newest entries whose payloads stay in memory.
  static constexpr int64_t kMemoryWindow = 34;

  // Every message of every spool goes here; nothing by default.
  static LogHook log;

  // $XDG_DATA_HOME/spool, else ~/.local/share/spool, else a per-user directory under the
  // temporary directory. Creates nothing.
  static Path directory();

  // No directory: a spool that keeps everything in memory and touches no file. Frames and
  // acknowledgements a spool of the same key left in the directory are carried over.
  static std::shared_ptr<Spool> make(SpoolInfo info, std::optional<Path> directory);
  static std::shared_ptr<Spool> create(SpoolInfo info, std::optional<Path> directory,
                                       std::vector<SpoolFrame> frames);

  // Waiting spools: found on disk, read back, reopened, uploaded straight from disk, removed.
  // A spool that has an owner is left out, read back as nothing and not uploaded.
  static std::vector<SpoolWaiting> waiting(const Path& directory);
  static std::optional<std::vector<SpoolFrame>> storedFrames(const SpoolWaiting& waiting);
  // Writes to the files where the spool was found.
  static std::shared_ptr<Spool> resume(const SpoolWaiting& waiting);
  static std::optional<SpoolUpload> upload(const SpoolWaiting& waiting);
  static void remove(const SpoolWaiting& waiting);

  struct Files {
    Path data;
    Path info;
  };
  enum class Origin { made, resumed };
  Spool(Passkey, SpoolInfo info, std::optional<Files> files, std::vector<SpoolFrame> frames,
        Origin origin);
  ~Spool();
  Spool(const Spool&) = delete;
  Spool& operator=(const Spool&) = delete;

  void append(SpoolFrame frame);
  void appendLine(const TranscribedLine& line);
  // Acknowledges every frame of `channel` up to and including `upTo`; they leave the spool.
  void ack(int64_t channel, int64_t upTo);
  // The next frame not yet handed out, its payload read back from the file when it has left
  // memory. A payload that cannot be read is passed over (it stays unsent, logged once) and
  // tried again when nothing else is left to hand out, or after markAllUnsent().
  std::optional<SpoolFrame> nextUnsent();
  void markAllUnsent();
  // Every frame with its whole packet; absent when a payload cannot be read back.
  std::optional<std::vector<SpoolFrame>> allFrames();
  int64_t count();
  // Some frame is still to be handed out; payloads that could not be read do not count.
  bool hasUnsent();
  std::map<int64_t, int64_t> acked();
  std::map<int64_t, int64_t> nextSeqs();
  void setNextSeqs(std::map<int64_t, int64_t> seqs);
  // Raises the channel's next number past `seq`; never lowers it.
  void noteSeq(int64_t channel, int64_t seq);
  // The whole spool as it is now, as an upload stream that holds the spool; absent when the
  // data file is needed and cannot be opened.
  std::optional<SpoolUpload> makeUpload();
  // `length` bytes of the data file at `offset`, only within what this spool's file holds.
  std::optional<SpoolBytes> read(int64_t offset, int64_t length);
  void setRoles(const std::map<int64_t, std::string>& roles);
  void setDeviceFile(const std::string& name);
  void noteVoices(int64_t voices);
  // Closes and removes both files, for good: nothing writes them again.
  void discard();
  // Writes what is held, syncs and closes the data file, saves the info file.
  void finish();

  SpoolInfo info();
  void setInfo(SpoolInfo info);
  bool isSpilling();
  int64_t fileLength();

  // Fixed at creation.
  bool isText() const { return isText_; }
  bool isRecordMode() const { return isRecordMode_; }
  bool isWholeAudio() const { return isWholeAudio_; }
  const std::string& key() const { return key_; }
  int64_t memoryLimit() const { return memoryLimit_; }
  const std::string& sessionId() const { return sessionId_; }
  const std::optional<Path>& fileURL() const { return fileURL_; }
  const std::optional<Path>& infoURL() const { return infoURL_; }

 private:
  struct Entry {
    SpoolFrame frame;
    std::optional<int64_t> offset;  // of the payload; the record starts 11 bytes earlier
    int64_t length = 0;
    bool sent = false;
    bool unreadable = false;  // its payload failed to be read back; tried again later
  };
  class Operation;

  void openDataFile(Origin origin, std::vector<SpoolFrame>& frames,
                    std::map<int64_t, int64_t>& storedNext);
  bool adoptStoredInfo();
  void forgetFiles(const std::string& why);
  std::optional<int64_t> writeRecord(const SpoolFrame& frame);
  void writeHeld();
  void evictPackets();
  bool saveInfo();
  void truncateFile();
  int readHandle();
  std::optional<SpoolBytes> readFile(int64_t offset, int64_t length, std::string& error);
  std::optional<SpoolBytes> readPayload(const Entry& entry, std::string& error);
  std::optional<SpoolFrame> handOut(size_t index);
  void appendHeld(SpoolFrame frame);
  std::optional<SpoolBytes> readUploadChunk(uint64_t generation, int64_t offset, int64_t count,
                                            const SpoolRecordChecks& checks);
  // The header of the entry's record as the file holds it.
  static SpoolFile::RecordHeader recordHeader(const Entry& entry);
  bool evicted(const Entry& entry) const;
  // The files to touch after finish(): their lock for the moment, or nothing when another
  // spool owns them.
  std::optional<spoolio::Fd> claimFiles();
  void logLater(std::string line);
  // Frames of a data file, less acknowledged and repeated ones; `whole` is where its last whole
  // record ends. Reads through bounded windows; nothing when a read fails or memory runs out.
  static std::optional<std::vector<SpoolFrame>> readStored(int fd, int64_t size,
                                                           const std::map<int64_t, int64_t>& acked,
                                                           int64_t& whole);

  const bool isText_;
  const bool isRecordMode_;
  const bool isWholeAudio_;
  const std::string key_;
  const int64_t memoryLimit_;
  const std::string sessionId_;
  std::optional<Path> fileURL_;
  std::optional<Path> infoURL_;

  std::mutex mutex_;
  SpoolInfo info_;
  spoolio::Fd handle_;  // holds the owner's lock
  spoolio::Fd reader_;
  int64_t fileLength_ = 0;
  bool spilling_ = false;
  std::vector<Entry> entries_;
  size_t evictedUpTo_ = 0;
  size_t sentUpTo_ = 0;
  // While spilling, entries before it are in the file and the others wait to be written.
  size_t firstUnwritten_ = 0;
  size_t unreadable_ = 0;
  size_t retryFrom_ = 0;
  std::map<int64_t, int64_t> acked_;
  std::map<int64_t, int64_t> nextSeqs_;
  // Bumped by every cut of the data file: offsets taken before it point at other bytes.
  uint64_t generation_ = 0;
  // The file's first bytes hold records this spool never read back: never cut below them.
  int64_t keptLength_ = 0;
  bool discarded_ = false;
  // finish() let go of the files; later saves and removals take the owner's lock for the moment.
  bool finished_ = false;
  bool writesBroken_ = false;
  bool writeFailing_ = false;
  bool readFailing_ = false;
  // The info file holds `info_`; records wait until it has been saved once, or a crash would
  // leave frames that no scan finds.
  bool infoSaved_ = false;
  bool infoEverSaved_ = false;
  bool infoFailing_ = false;
  std::vector<std::string> pendingLogs_;
};

}  // namespace brimlow
