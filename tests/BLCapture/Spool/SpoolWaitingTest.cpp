/*
 * Drives Spool from outside, as a process that finds the files of an earlier one. Each test puts a
 * .json info file and a .bls data file into a temporary directory, mostly by hand, or runs a Spool
 * over them. It then lists the directory with waiting and passes the result to storedFrames,
 * upload, resume or remove. Many tests check the same frames twice, through storedFrames and
 * through the upload stream, since both have to agree. A spool has an owner until finish, so a
 * test finishes or drops it before listing it again.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "BLCapture/Spool/Spool.h"
#include "tests/BLCapture/Spool/SpoolTesting.h"

namespace brimlow {
namespace {

using namespace testing;
using namespace std::chrono;
namespace fs = std::filesystem;

class SpoolWaitingTest : public ::testing::Test {
 protected:
  TempDir temp;
  // Built from temp, so it has to stay declared after it: members are initialised in the order
  // they are declared.
  fs::path dir = temp / "spool";
  SpoolLog log;

  SpoolWaitingTest() { fs::create_directories(dir); }

  // A spool left on disk by an earlier process.
  void leave(const std::string& base, SpoolInfo info, const std::vector<SpoolFrame>& frames) {
    // Plain writes with no Spool involved, so nobody owns the result. The base name and the
    // session id in the info are independent, which lets a test make them disagree.
    writeFile(dir / (base + ".json"), info.encode());
    writeFile(dir / (base + ".bls"), recordsOf(frames));
  }
  // Uses EXPECT because ASSERT needs a function returning void. With nothing found, at(0) throws,
  // so the test stops instead of reading past an empty vector.
  SpoolWaiting only() {
    auto found = Spool::waiting(dir);
    EXPECT_EQ(found.size(), 1u);
    return found.at(0);
  }
  // The frames an upload carries, read back from its stream.
  std::vector<SpoolFrame> uploaded(const SpoolUpload& upload) {
    // The chunks are joined before decoding because a record may be split between two of them. The
    // joined size is then held against the length the upload declared.
    SpoolBytes stream;
    auto chunks = upload.makeIterator();
    while (auto chunk = chunks.next()) stream.insert(stream.end(), chunk->begin(), chunk->end());
    EXPECT_EQ(int64_t(stream.size()), upload.length);
    EXPECT_TRUE(std::equal(upload.head.begin(), upload.head.end(), stream.begin()));
    // The head is text in front of the records, so decoding starts just after it.
    auto frames =
        SpoolFile::decodeRecords(std::span<const uint8_t>(stream).subspan(upload.head.size()));
    EXPECT_EQ(int64_t(frames.size()), upload.frames);
    return frames;
  }
  SpoolInfo at(const std::string& id, SpoolInfo::Time started) {
    SpoolInfo info = infoOf(id, std::nullopt);
    info.startedAt = started;
    return info;
  }
};

const SpoolInfo::Time nine = SpoolInfo::Time(sys_days(2026y / 3 / 2) + 9h);

TEST_F(SpoolWaitingTest, OnlyValidInfoFilesCount) {
  // Of the five entries written here this is the one that counts. The others are broken JSON, data
  // without an info file, an unrelated name, and a valid info file whose base name is empty.
  leave("a", at("a", nine), framesRange(0, 1, 2));
  writeFile(dir / "b.json", std::string("{not json"));
  writeFile(dir / "c.bls", recordsOf(framesRange(0, 1, 2)));
  writeFile(dir / "notes.txt", std::string("hello"));
  writeFile(dir / ".json", at("x", nine).encode());
  SpoolWaiting found = only();
  EXPECT_EQ(found.fileURL, dir / "a.bls");
  EXPECT_EQ(found.infoURL, dir / "a.json");
  // A record is an 11-byte header and the packet, 120 bytes by default, so two of them take 262
  // bytes.
  EXPECT_EQ(found.bytes, 2 * 131);
  EXPECT_EQ(found.id(), "a");
  EXPECT_TRUE(Spool::waiting(temp / "missing").empty());
}

TEST_F(SpoolWaitingTest, OldestFirstAndEqualStartsInNameOrder) {
  leave("late", at("late", nine + 1h), {});
  leave("early", at("early", nine), {});
  std::vector<std::string> names;
  // Files are created from z down to a while names is filled from the front and ends up ascending.
  // A listing in creation order would therefore fail.
  for (char c = 'z'; c >= 'a'; --c) {
    names.insert(names.begin(), std::string("same-") + c);
    leave(names.front(), at(names.front(), nine + 30min), {});
  }
  auto found = Spool::waiting(dir);
  ASSERT_EQ(found.size(), 28u);
  EXPECT_EQ(found.front().info.sessionId, "early");
  EXPECT_EQ(found.back().info.sessionId, "late");
  // Index 0 is "early", so the 26 equal starts take places 1 to 26 and "late" comes last at 27.
  for (size_t i = 0; i < names.size(); ++i) EXPECT_EQ(found[i + 1].info.sessionId, names[i]);
}

TEST_F(SpoolWaitingTest, AcknowledgedAndRepeatedFramesAreLeftOut) {
  SpoolInfo info = at("a", nine);
  // Channel 0 is acknowledged up to 3, so its frames 4 and 5 remain. Frame 4 of channel 1 stays as
  // well, because acknowledgements count per channel.
  info.acked = {{"0", 3}};
  auto frames = framesRange(0, 1, 5);
  frames.push_back(frameOf(1, 4, 30));
  SpoolFrame repeat = frameOf(0, 4);
  // The repeat has the same channel and number but other bytes, so the comparison shows that the
  // first copy wins.
  repeat.packet.assign(5, 'R');
  frames.push_back(repeat);
  leave("a", info, frames);
  std::vector<SpoolFrame> expected{frames[3], frames[4], frames[5]};
  EXPECT_EQ(Spool::storedFrames(only()), expected);
  auto upload = Spool::upload(only());
  ASSERT_TRUE(upload);
  // The three frames kept lie side by side, so they make one piece: it skips 3 * 131 = 393 bytes
  // and runs for 262 + 41 = 303. It stops before the repeat at the end.
  EXPECT_EQ(upload->pieces,
            (std::vector<SpoolUpload::Piece>{SpoolUpload::FilePiece{3 * 131, 2 * 131 + 41}}));
  EXPECT_EQ(uploaded(*upload), expected);
  EXPECT_EQ(std::string(upload->head.begin(), upload->head.end()), "BLS1 3 0=mixed 1=them\n");
}

TEST_F(SpoolWaitingTest, ShortAndMissingDataFiles) {
  auto frames = framesRange(0, 1, 3);
  SpoolBytes bytes = recordsOf(frames);
  struct Case {
    std::optional<SpoolBytes> file;
    std::vector<SpoolFrame> frames;
  };
  // Ten bytes are less than one header, so no frame comes back. One byte short of three records
  // gives the first two. A missing data file counts as an empty spool, and the upload still
  // exists, with no frames.
  Case cases[] = {
      {SpoolBytes(bytes.begin(), bytes.begin() + 10), {}},
      {SpoolBytes(bytes.begin(), bytes.end() - 1), {frames[0], frames[1]}},
      {std::nullopt, {}},
  };
  for (const auto& c : cases) {
    writeFile(dir / "a.json", at("a", nine).encode());
    // Clears the data file of the previous case; without this the last case would find one.
    fs::remove(dir / "a.bls");
    if (c.file) writeFile(dir / "a.bls", *c.file);
    SpoolWaiting found = only();
    EXPECT_EQ(found.bytes, c.file ? int64_t(c.file->size()) : 0);
    EXPECT_EQ(Spool::storedFrames(found), c.frames);
    auto upload = Spool::upload(found);
    ASSERT_TRUE(upload);
    EXPECT_EQ(uploaded(*upload), c.frames);
  }
}

TEST_F(SpoolWaitingTest, AFileOfMebibytesIsScannedInAFewWindows) {
  // 3145728 / 1011 gives 3111 records, just under 3 MiB. A scan that made a read for each header
  // would need thousands, against the limit of 4 below.
  auto frames = framesRange(0, 1, 3 * 1024 * 1024 / 1011, 1000);
  SpoolBytes bytes = recordsOf(frames);
  writeFile(dir / "a.bls", bytes);
  spoolio::Fd fd(::open((dir / "a.bls").c_str(), O_RDONLY));
  int reads = 0;
  int64_t records = 0;
  auto end = spoolio::scanRecords(
      fd.get(), int64_t(bytes.size()), [&](int64_t, const SpoolFile::RecordHeader&) { ++records; },
      &reads);
  EXPECT_EQ(end, int64_t(bytes.size()));
  EXPECT_EQ(records, int64_t(frames.size()));
  EXPECT_LE(reads, 4);
  leave("a", at("a", nine), frames);
  EXPECT_EQ(uploaded(*Spool::upload(only())), frames);
}

TEST_F(SpoolWaitingTest, AResumedSpoolHoldsItsFramesAndContinuesTheFile) {
  SpoolInfo info = at("a", nine);
  info.acked = {{"1", 2}};
  auto frames = framesRange(0, 1, 10);
  auto other = framesRange(1, 1, 4);
  frames.insert(frames.end(), other.begin(), other.end());
  leave("a", info, frames);
  int64_t oldSize = int64_t(fs::file_size(dir / "a.bls"));
  auto spool = Spool::resume(only());
  // 14 records are on disk and two of channel 1 are acknowledged, which leaves 12 held. The next
  // numbers follow the highest found in each channel, 10 and 4.
  EXPECT_EQ(spool->count(), 12);
  EXPECT_EQ(spool->fileLength(), oldSize);
  EXPECT_EQ(spool->nextSeqs(), (std::map<int64_t, int64_t>{{0, 11}, {1, 5}}));
  // Resuming alone adds nothing to the file; the held frames are written again by finish.
  EXPECT_EQ(fs::file_size(dir / "a.bls"), size_t(oldSize));
  spool->finish();
  // Written once more after the old bytes; readers keep the first of each.
  EXPECT_EQ(fs::file_size(dir / "a.bls"), size_t(2 * oldSize - 2 * 131));
  std::vector<SpoolFrame> expected(frames.begin(), frames.begin() + 10);
  // Frames 1 and 2 of channel 1 are acknowledged, so its last two follow the ten of channel 0.
  expected.insert(expected.end(), frames.end() - 2, frames.end());
  EXPECT_EQ(Spool::storedFrames(only()), expected);
  EXPECT_EQ(uploaded(*Spool::upload(only())), expected);

  Spool::remove(only());
  EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(SpoolWaitingTest, ResumeWritesWhereTheSpoolWasFoundWhateverItsInfoSays) {
  leave("other", at("other", nine), framesRange(0, 1, 3));
  SpoolBytes otherBytes = fileBytes(dir / "other.bls");
  std::string otherInfo = fileText(dir / "other.json");
  // A renamed copy naming the other spool, and one naming a place outside the directory.
  leave("renamed", at("other", nine + 1h), framesRange(1, 1, 3));
  leave("crafted", at("../escape", nine + 2h), framesRange(1, 1, 3));
  auto found = Spool::waiting(dir);
  ASSERT_EQ(found.size(), 3u);
  // Starts at 1 because the list is ordered by start time and "other", the oldest, is the spool
  // that has to stay untouched.
  for (size_t i = 1; i < 3; ++i) {
    auto spool = Spool::resume(found[i]);
    for (const auto& frame : framesRange(1, 4, 40)) spool->append(frame);
    spool->ack(1, 2);
    spool->finish();
    SpoolWaiting now = found[i];
    // found[i] was read before the ack, so its info is loaded again; with the old one, frames 1
    // and 2 would still be returned.
    now.info = *SpoolInfo::decode(fileText(now.infoURL));
    auto stored = Spool::storedFrames(now);
    ASSERT_TRUE(stored);
    // 3 frames found plus 37 appended, less the 2 acknowledged.
    EXPECT_EQ(stored->size(), 38u);
  }
  EXPECT_EQ(fileBytes(dir / "other.bls"), otherBytes);
  EXPECT_EQ(fileText(dir / "other.json"), otherInfo);
  EXPECT_FALSE(fs::exists(temp / "escape.bls") || fs::exists(temp / "escape.json"));
  // The spool directory is still the one entry in temp, so nothing was written beside it under
  // another name either.
  EXPECT_EQ(std::distance(fs::directory_iterator(temp.path()), fs::directory_iterator()), 1);
}

TEST_F(SpoolWaitingTest, FilesThatAreNotRegularAreSkippedWithoutBlocking) {
  // Opening a FIFO for reading blocks until a writer appears, unless the open is non-blocking. A
  // scan that opened it plainly would hang here.
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  leave("a", at("a", nine), framesRange(0, 1, 2));
  fs::remove(dir / "a.bls");
  ASSERT_EQ(::mkfifo((dir / "a.bls").c_str(), 0600), 0);
  fs::create_symlink(dir / "a.json", dir / "link.json");
  // An info file too big to be one, however valid.
  nlohmann::json padded = nlohmann::json::parse(at("big", nine).encode());
  padded["padding"] = std::string(2 << 20, ' ');
  writeFile(dir / "big.json", padded.dump());

  SpoolWaiting found = only();
  EXPECT_EQ(found.bytes, 0);
  // No value at all, unlike a missing data file, which gives an empty list: here the data could
  // not be read.
  EXPECT_FALSE(Spool::storedFrames(found));
  EXPECT_FALSE(Spool::upload(found));
  auto spool = Spool::resume(found);
  EXPECT_EQ(log.countStartingWith("spool file not opened, keeping frames in memory: "), 1u);
  for (const auto& frame : framesRange(0, 1, 40)) spool->append(frame);
  EXPECT_EQ(spool->allFrames()->size(), 40u);
}

TEST_F(SpoolWaitingTest, ASpoolReopenedWithoutItsFramesNeverCutsTheFile) {
  // More than one window: reading the records back needs the record that straddles the first
  // window's end whole, which the header scan does not; that read alone fails.
  auto old = framesRange(0, 1, 1100, 1000);
  leave("a", at("a", nine), old);
  std::shared_ptr<Spool> spool;
  {
    SyscallsOverride override;
    override.calls().pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
      // Record 1037, counted from 0, starts at byte 1048407 and ends past 1 MiB at 1048576. Its
      // 11-byte header still fits before that point, so the header scan gets by without this read.
      if (offset == 1037 * 1011) {
        errno = EIO;
        return -1;
      }
      return ::pread(fd, buffer, count, offset);
    };
    EXPECT_FALSE(Spool::storedFrames(only()));
    spool = Spool::resume(only());
  }
  EXPECT_EQ(spool->count(), 0);
  auto fresh = framesRange(1, 1, 40);
  for (const auto& frame : fresh) spool->append(frame);
  // Leaves the spool holding nothing while the file still has 1100 frames it could not load. Being
  // empty must not lead it to cut them off.
  spool->ack(1, 40);
  EXPECT_EQ(spool->count(), 0);
  for (const auto& frame : framesRange(1, 41, 41)) spool->append(frame);
  spool->finish();
  auto stored = Spool::storedFrames(only());
  ASSERT_TRUE(stored);
  // The 1100 old frames and frame 41; frames 1 to 40 of channel 1 are acknowledged.
  ASSERT_EQ(stored->size(), 1101u);
  EXPECT_EQ(std::vector<SpoolFrame>(stored->begin(), stored->begin() + 1100), old);
}

// A spool that is live, here or in another process, is its owner's alone: it is not listed,
// read back, uploaded or removed, and a second spool of its key keeps to memory.
TEST_F(SpoolWaitingTest, ALiveSpoolIsLeftToItsOwner) {
  auto live = Spool::make(at("a", nine), dir);
  auto frames = framesRange(0, 1, 40);
  for (const auto& frame : frames) live->append(frame);
  EXPECT_TRUE(Spool::waiting(dir).empty());
  // Built by hand because waiting does not list a live spool. This way each call has to notice the
  // owner for itself.
  SpoolWaiting found{at("a", nine), dir / "a.bls", dir / "a.json", 0};
  EXPECT_FALSE(Spool::storedFrames(found));
  EXPECT_FALSE(Spool::upload(found));
  Spool::remove(found);
  auto resumed = Spool::resume(found);
  auto twin = Spool::make(at("a", nine), dir);
  EXPECT_EQ(log.countStartingWith(
                "spool file not opened, keeping frames in memory: the spool is open elsewhere"),
            2u);
  for (auto* other : {resumed.get(), twin.get()}) {
    EXPECT_FALSE(other->fileURL() || other->infoURL());
    for (const auto& frame : framesRange(1, 1, 40)) other->append(frame);
    // Acknowledges the live spool's own channel. If this reached the shared info file, its 40
    // frames would vanish from the checks below.
    other->ack(0, 40);
    other->finish();
    other->discard();
  }
  live->finish();
  SpoolWaiting left = only();
  EXPECT_TRUE(left.info.acked.empty());
  EXPECT_EQ(Spool::storedFrames(left), frames);
  EXPECT_EQ(uploaded(*Spool::upload(left)), frames);
}

// A terabyte that is one hole after three records: read as the three records, quickly, and no
// request makes a buffer of the file's size.
TEST_F(SpoolWaitingTest, AHugeSparseDataFileIsReadAsFarAsItsData) {
  constexpr int64_t kTebibyte = int64_t(1) << 40;
  auto frames = framesRange(0, 1, 3);
  leave("a", at("a", nine), frames);
  fs::resize_file(dir / "a.bls", kTebibyte);
  SpoolWaiting found = only();
  EXPECT_EQ(found.bytes, kTebibyte);
  EXPECT_EQ(Spool::storedFrames(found), frames);
  EXPECT_EQ(uploaded(*Spool::upload(found)), frames);
  for (bool resumed : {false, true}) {
    // Extended on each pass, because opening the spool cuts the file back to the end of its last
    // whole record, 393 bytes. Both ways of opening do so, but make does not load the frames it
    // finds.
    fs::resize_file(dir / "a.bls", kTebibyte);
    auto spool = resumed ? Spool::resume(only()) : Spool::make(at("a", nine), dir);
    EXPECT_EQ(spool->count(), resumed ? 3 : 0);
    EXPECT_EQ(spool->fileLength(), 3 * 131);
    EXPECT_EQ(fs::file_size(dir / "a.bls"), 3u * 131);
    // Offset, then length: a negative value in either place or a range past the end gives nothing.
    // The first packet lies at 11, behind its header.
    EXPECT_FALSE(spool->read(11, -1));
    EXPECT_FALSE(spool->read(-1, 11));
    EXPECT_FALSE(spool->read(0, kTebibyte));
    EXPECT_EQ(spool->read(11, 120), frames[0].packet);
    spool->finish();
    EXPECT_EQ(Spool::storedFrames(only()), frames);
  }
}

// The file keeps 32 bits of a sequence number: acknowledgements past 2^32 are compared in the
// same range, so that lines numbered after them come back after a crash.
TEST_F(SpoolWaitingTest, AcknowledgementsPast32BitsHideNoNewLines) {
  constexpr int64_t kLap = int64_t(1) << 32;
  SpoolInfo info = at("t", nine);
  info.kind = "text";
  info.acked = {{"0", kLap + 3}};
  leave("t", info, {});
  auto spool = Spool::resume(only());
  EXPECT_EQ(spool->nextSeqs()[0], kLap + 4);
  // This line gets number 2^32 + 4, which the file keeps as 4. Compared as it stands with the
  // acknowledged 2^32 + 3, it would look long delivered.
  spool->appendLine(lineOf(0, 0, 800, "after the wrap"));
  spool.reset();  // a crash: nothing finished

  auto stored = Spool::storedFrames(only());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ((*stored)[0].seq, kLap + 4);
  EXPECT_EQ(SpoolFile::line((*stored)[0])->text, "after the wrap");
  EXPECT_EQ(uploaded(*Spool::upload(only())).size(), 1u);
  auto again = Spool::resume(only());
  EXPECT_EQ(again->count(), 1);
  EXPECT_EQ(again->nextSeqs()[0], kLap + 5);
}

// A save killed midway leaves ".<name>.XXXXXX" behind; a scan removes those whose spool has no
// owner, and a spool removes its own when it opens.
TEST_F(SpoolWaitingTest, LeftoverTemporariesAreRemovedUnlessTheirSpoolIsLive) {
  leave("a", at("a", nine), {});
  auto live = Spool::make(at("c", nine), dir);
  // "a" has no owner and "b" has no spool at all, so both go. "c" is live, and the ending of the
  // last name is not six characters, so those two stay.
  for (const char* name :
       {".a.json.Xy12Zq", ".b.json.Ab34Cd", ".c.json.Ef56Gh", ".d.json.Ef56Gh-x"}) {
    writeFile(dir / name, std::string("{"));
  }
  EXPECT_EQ(Spool::waiting(dir).size(), 1u);
  EXPECT_FALSE(fs::exists(dir / ".a.json.Xy12Zq"));
  EXPECT_FALSE(fs::exists(dir / ".b.json.Ab34Cd"));
  EXPECT_TRUE(fs::exists(dir / ".c.json.Ef56Gh"));
  EXPECT_TRUE(fs::exists(dir / ".d.json.Ef56Gh-x"));
  live->finish();
  live.reset();
  Spool::make(at("c", nine), dir)->finish();
  EXPECT_FALSE(fs::exists(dir / ".c.json.Ef56Gh"));
}

TEST_F(SpoolWaitingTest, ADirectoryOthersCanWriteIsNotRead) {
  leave("a", at("a", nine), framesRange(0, 1, 3));
  // Taken while the directory is still accepted, so that the calls below are shown to check it
  // themselves and not to rely on the listing.
  SpoolWaiting found = only();
  ::chmod(dir.c_str(), 0777);
  EXPECT_TRUE(Spool::waiting(dir).empty());
  EXPECT_FALSE(Spool::storedFrames(found));
  EXPECT_FALSE(Spool::upload(found));
  ::chmod(dir.c_str(), 0755);
  EXPECT_EQ(Spool::storedFrames(only()), framesRange(0, 1, 3));
  // With 0755 others can read but not write, so the directory is accepted, and using it has
  // narrowed it to its owner.
  EXPECT_EQ(modeOf(dir), 0700u);
}

}  // namespace
}  // namespace brimlow
