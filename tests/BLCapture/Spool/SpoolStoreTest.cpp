/*
 * Appends, acknowledges and finishes frames through a spool, then decodes the bytes on disk and
 * compares them with what went in. An audio spool holds its frames until 35 have come and then
 * writes them together, while a text spool writes each record at once; an info file beside the
 * data file carries start, roles and acknowledgements. Failures are provoked by links and modes in
 * the directory, by a file size limit or by a replaced pwrite, and the log lines are checked along
 * with the files. The sizes rest on a record being an 11-byte header plus its payload, so a
 * 120-byte payload makes 131 bytes.
 */
#include "BLCapture/Spool/Spool.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>

#include <csignal>
#include <nlohmann/json.hpp>

#include "tests/BLCapture/Spool/SpoolTesting.h"

namespace brimlow {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A new fixture is built for each test, so no files or log lines carry over from one test to the
// next.
class SpoolStoreTest : public ::testing::Test {
 protected:
  TempDir temp;
  // Declared after temp because its initializer uses it. The directory is only named here:
  // Spool::make creates it, and a test that needs a file in place beforehand has to create it
  // first.
  fs::path dir = temp / "spool";
  SpoolLog log;

  // Decodes the file itself, without asking the spool, so frames that are still only in memory do
  // not show. The key is the file name without its extension: "a1.audio" for an audio spool, "t1"
  // for a text one.
  std::vector<SpoolFrame> onDisk(const std::string& key) {
    return SpoolFile::decodeRecords(fileBytes(dir / (key + ".bls")));
  }
  // Overwrites a frame's payload on disk: reading it back then shows whether it came from
  // the file or from memory.
  void scribble(int64_t payloadOffset, size_t length) {
    // Opening for both reading and writing keeps the existing bytes; output mode alone would empty
    // the file. The stream is closed on return, which flushes the change before the test reads
    // again.
    std::fstream file(dir / "a1.audio.bls", std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(payloadOffset);
    file.write(std::string(length, 'Z').data(), std::streamsize(length));
  }
};

// The window is pinned from both sides: 34 frames leave the file empty, and the 35th sends all 35
// to disk in one go, 35 * 131 = 4585 bytes.
TEST_F(SpoolStoreTest, AnAudioSpoolWritesOnlyOnceItsWindowIsFull) {
  auto spool = Spool::make(infoOf("a1"), dir);
  EXPECT_EQ(spool->fileURL(), dir / "a1.audio.bls");
  EXPECT_EQ(spool->infoURL(), dir / "a1.audio.json");
  auto frames = framesRange(0, 1, 35);
  for (int i = 0; i < 34; ++i) spool->append(frames[i]);
  EXPECT_EQ(fs::file_size(dir / "a1.audio.bls"), 0u);
  EXPECT_FALSE(spool->isSpilling());
  spool->append(frames[34]);
  EXPECT_TRUE(spool->isSpilling());
  EXPECT_EQ(onDisk("a1.audio"), frames);
  EXPECT_EQ(spool->fileLength(), 35 * 131);

  // Only the first payload has left memory: the scribbled file shows through there alone.
  scribble(11, 120);
  // The second record starts at 131 and its payload at 142. This frame is still held in memory, so
  // the damage must not show when all frames are read back.
  scribble(131 + 11, 120);
  auto all = spool->allFrames();
  ASSERT_TRUE(all);
  EXPECT_EQ((*all)[0].packet, SpoolBytes(120, 'Z'));
  EXPECT_EQ((*all)[1], frames[1]);
  EXPECT_EQ(spool->count(), 35);
}

// With a memory limit of 0 there is no window to fill, so a single line is on disk as soon as
// appendLine returns. Numbers on a channel start at 0: after one line the next is 1, and the last
// of 35 lines carries 34.
TEST_F(SpoolStoreTest, ATextSpoolWritesEachLineAtOnce) {
  auto spool = Spool::make(infoOf("t1", "text"), dir);
  EXPECT_EQ(spool->memoryLimit(), 0);
  TranscribedLine line = lineOf(1, 0, 800, "first");
  spool->appendLine(line);
  auto stored = onDisk("t1");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(SpoolFile::line(stored[0]), line);
  EXPECT_EQ(spool->nextSeqs(), (std::map<int64_t, int64_t>{{1, 1}}));
  for (int i = 1; i < 35; ++i) spool->appendLine(line);
  EXPECT_EQ(onDisk("t1").size(), 35u);
  EXPECT_EQ(onDisk("t1")[34].seq, 34);
}

// Three ways to end up without a file: none asked for, a directory that cannot be created, and an
// empty path. Only the last two are logged, since the first is what the caller wanted. Appending
// 60 frames goes well past the audio window, so a spool that dropped payloads after 35 would be
// caught.
TEST_F(SpoolStoreTest, WithoutAFileEveryPayloadStaysInMemory) {
  auto memoryOnly = Spool::make(infoOf("m1"), std::nullopt);
  EXPECT_FALSE(memoryOnly->fileURL() || memoryOnly->infoURL());
  // A directory that cannot be made: a file sits where it should be.
  writeFile(temp / "blocked", std::string("x"));
  // The path runs through a regular file, so creating the directory fails whatever rights the user
  // running the test has.
  auto unopened = Spool::make(infoOf("m2"), temp / "blocked" / "spool");
  EXPECT_EQ(log.countStartingWith("spool file not opened, keeping frames in memory: "), 1u);
  // An empty directory would put the files in the working directory.
  auto nowhere = Spool::make(infoOf("m3"), fs::path());
  EXPECT_FALSE(nowhere->fileURL() || nowhere->infoURL());
  EXPECT_EQ(log.countStartingWith("spool file not opened, keeping frames in memory: "), 2u);
  auto frames = framesRange(0, 1, 60);
  for (const auto& frame : frames) {
    memoryOnly->append(frame);
    unopened->append(frame);
    nowhere->append(frame);
  }
  // Finishing and discarding must also work with no file behind the spool, and neither may create
  // one.
  for (auto* spool : {memoryOnly.get(), unopened.get(), nowhere.get()}) {
    EXPECT_FALSE(spool->isSpilling());
    EXPECT_EQ(spool->allFrames(), frames);
    spool->finish();
    spool->discard();
  }
  // None of the three spools was given dir, so its absence shows that no default location was
  // used.
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_FALSE(fs::exists("m3.audio.bls") || fs::exists("m3.audio.json"));
}

// Old records have 89-byte payloads, so each takes 100 bytes and the five end at 500. The new ones
// have another size, which would expose an offset worked out from a fixed record length instead of
// the real end of the file.
TEST_F(SpoolStoreTest, NewRecordsFollowAnExistingDataFile) {
  fs::create_directories(dir);
  writeFile(dir / "a1.audio.bls", recordsOf(framesRange(0, 1, 5, 89)));  // 500 bytes
  auto spool = Spool::make(infoOf("a1"), dir);
  EXPECT_EQ(spool->fileLength(), 500);
  // Exactly a window's worth, so the new frames reach the disk without finish().
  for (const auto& frame : framesRange(1, 1, 35)) spool->append(frame);
  auto stored = onDisk("a1.audio");
  ASSERT_EQ(stored.size(), 40u);
  EXPECT_EQ(stored[5], frameOf(1, 1));
  // The first new record starts at 500 and its payload 11 bytes later, at 511.
  EXPECT_EQ(spool->read(511, 120), frameOf(1, 1).packet);
}

// The whole file is 40 * 131 = 5240 bytes, and the cuts leave 5233, 5113 and 5110. In each case
// the last record is incomplete, so the spool must fall back to 39 * 131 = 5109 before it appends
// anything.
TEST_F(SpoolStoreTest, ATornTailIsCutBeforeNewRecordsFollowIt) {
  auto old = framesRange(0, 1, 40);
  SpoolBytes whole = recordsOf(old);
  // Cut inside the last record's payload, inside its header, and one byte into it.
  for (size_t cut : {whole.size() - 7, whole.size() - 131 + 4, whole.size() - 131 + 1}) {
    // Every round starts from an empty directory; otherwise the info file of the round before
    // would still be there.
    fs::remove_all(dir);
    fs::create_directories(dir);
    writeFile(dir / "a1.audio.bls", SpoolBytes(whole.begin(), whole.begin() + cut));
    auto spool = Spool::make(infoOf("a1"), dir);
    EXPECT_EQ(spool->fileLength(), 39 * 131);
    auto fresh = framesRange(1, 1, 40);
    for (const auto& frame : fresh) spool->append(frame);
    spool->finish();
    // The torn record is lost, so 39 old frames are expected, followed directly by the 40 new
    // ones.
    std::vector<SpoolFrame> expected(old.begin(), old.end() - 1);
    expected.insert(expected.end(), fresh.begin(), fresh.end());
    EXPECT_EQ(onDisk("a1.audio"), expected) << "cut at " << cut;
  }
  EXPECT_EQ(log.countStartingWith("spool file ended in a partial record"), 3u);
}

// A real limit of the operating system is used here, not a replaced call, because it lets pwrite
// store part of a record and report a short count before the next attempt fails.
TEST_F(SpoolStoreTest, AShortWriteIsCutBackSoNoPartialRecordStays) {
  auto spool = Spool::make(infoOf("a1"), dir);
  auto frames = framesRange(0, 1, 35);
  for (const auto& frame : frames) spool->append(frame);
  ASSERT_EQ(spool->fileLength(), 35 * 131);

  // The file may grow by 50 more bytes: a 1000-byte record is cut short, as on a full disk.
  struct rlimit saved {};
  ::getrlimit(RLIMIT_FSIZE, &saved);
  // Exceeding the limit raises SIGXFSZ, whose default action ends the process. Ignored, it leaves
  // the write to fail with an error the spool can handle.
  auto previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit tight = saved;
  // The limit is 4585 + 50 = 4635 bytes, while the record needs 11 + 1000 = 1011, so only its
  // first 50 bytes fit. Only the soft limit is lowered, since raising a lowered hard limit again
  // needs privileges.
  tight.rlim_cur = 35 * 131 + 50;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  SpoolFrame big{0, 36, 0, SpoolBytes(1000, 0)};
  spool->append(big);
  ::setrlimit(RLIMIT_FSIZE, &saved);
  // Limit and signal handling belong to the whole process, so both are put back before the checks
  // and before anything else writes a file.
  std::signal(SIGXFSZ, previous);
  EXPECT_EQ(log.countStartingWith("spool write failed: "), 1u);
  // Back at 4585 bytes: the 50 that did get written have been cut off again.
  EXPECT_EQ(fs::file_size(dir / "a1.audio.bls"), 35u * 131);

  // Once there is room it is written again, before the records after it; no bytes of the
  // failed attempt may be read as records.
  auto after = framesRange(1, 1, 3, 1);
  // These records take 12 bytes each, the smallest step that still holds a payload byte, so
  // leftovers of the failed attempt would be easy to mistake for record headers.
  for (const auto& frame : after) spool->append(frame);
  auto expected = frames;
  expected.push_back(big);
  expected.insert(expected.end(), after.begin(), after.end());
  EXPECT_EQ(onDisk("a1.audio"), expected);
  auto all = spool->allFrames();
  ASSERT_TRUE(all);
  // Index 35 is the 36th frame, the one whose first write failed: it keeps its place between the
  // old frames and the later ones.
  EXPECT_EQ((*all)[35], big);
}

// A full disk: every write fails, records and info file alike, until space returns. What came
// meanwhile stays in memory and reaches the file in order, at the next append or at finish();
// an acknowledgement made meanwhile reaches the info file too.
TEST_F(SpoolStoreTest, FramesAndAcknowledgementsThatMetAFullDiskAreWrittenOnceThereIsRoom) {
  SyscallsOverride override;
  // Static, so the lambda below can read it without a capture and stays convertible to a plain
  // function pointer.
  static bool full;
  override.calls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buffer, count, offset);
  };
  for (bool atFinish : {false, true}) {
    SCOPED_TRACE(atFinish ? "room again before finish" : "room again before the next append");
    fs::remove_all(dir);
    // Takes over the log from the fixture for this round, so each round can compare its complete
    // list of lines. It is declared before the spool and therefore outlives it.
    SpoolLog roundLog;
    full = false;
    auto spool = Spool::make(infoOf("a1"), dir);
    auto frames = framesRange(0, 1, 300);
    // Past the 35th frame each append goes straight to disk, so all 100 are stored before the disk
    // fills up.
    for (int i = 0; i < 100; ++i) spool->append(frames[i]);
    full = true;
    for (int i = 100; i < 175; ++i) spool->append(frames[i]);
    spool->ack(0, 10);
    // The 75 frames appended since then are held back, and the file keeps exactly the 100 it had.
    EXPECT_EQ(onDisk("a1.audio").size(), 100u);
    // Seventy-five appends met the full disk, yet one line reports it: a lasting failure must not
    // flood the log. The info file has a line of its own.
    EXPECT_EQ(roundLog.lines(),
              (std::vector<std::string>{"spool write failed: No space left on device",
                                        "spool info file not saved: No space left on device"}));
    full = false;
    if (atFinish) {
      spool->finish();
    } else {
      for (int i = 175; i < 300; ++i) spool->append(frames[i]);
    }
    // Without further appends 175 frames are expected, the 100 stored and the 75 held back; in the
    // other round the next append brings those out and the rest follow up to 300.
    std::vector<SpoolFrame> expected(frames.begin(), frames.begin() + (atFinish ? 175 : 300));
    EXPECT_EQ(onDisk("a1.audio"), expected);
    EXPECT_EQ(SpoolInfo::decode(fileText(dir / "a1.audio.json"))->acked.at("0"), 10);
    // Acknowledging up to 10 hides ten frames from allFrames() but leaves their records in the
    // file, so 165 or 290 remain to be read.
    expected.erase(expected.begin(), expected.begin() + 10);
    EXPECT_EQ(spool->allFrames(), expected);
    spool->finish();
  }
}

TEST_F(SpoolStoreTest, AFailedWriteLogsOnceAndIsWrittenAgainBeforeTheNextFrame) {
  SyscallsOverride override;
  static int failures;
  // Assigned on each run, because a static keeps its value when the test is repeated in the same
  // process.
  failures = 1;
  override.calls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    // Matches just the second record: the first is written at offset 0, and the third would start
    // at 262. The count drops to zero here, so the repeated write at the same offset goes through.
    if (failures > 0 && count == 131 && offset == 131) {
      --failures;
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buffer, count, offset);
  };
  auto spool = Spool::make(infoOf("t1", "text"), dir);
  auto frames = framesRange(0, 1, 3);
  for (const auto& frame : frames) spool->append(frame);
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"spool write failed: No space left on device"}));
  EXPECT_EQ(onDisk("t1"), frames);
  // By now nothing is waiting, so finish() must not write any record a second time.
  spool->finish();
  EXPECT_EQ(onDisk("t1"), frames);
  EXPECT_EQ(spool->allFrames(), frames);
}

// Ten frames are fewer than the window, so finish() is what brings them to disk. The second call
// must not append the same ten again.
TEST_F(SpoolStoreTest, FinishWritesWhatIsHeldOnceAndKeepsItReadable) {
  auto spool = Spool::make(infoOf("a1"), dir);
  auto frames = framesRange(0, 1, 10);
  for (const auto& frame : frames) spool->append(frame);
  spool->finish();
  EXPECT_EQ(onDisk("a1.audio"), frames);
  spool->finish();
  EXPECT_EQ(onDisk("a1.audio"), frames);
  // Appends after finish stay in memory; reads open the file again.
  spool->append(frameOf(0, 11));
  EXPECT_EQ(onDisk("a1.audio"), frames);
  auto all = spool->allFrames();
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 11u);
}

TEST_F(SpoolStoreTest, NextNumbersContinueAfterAcknowledgedAndHeldFrames) {
  SpoolInfo info = infoOf("a1");
  // INT64_MAX has no successor. The next number then stays at the maximum instead of overflowing,
  // while channel 0 goes from 7 to 8.
  info.acked = {{"0", 7}, {"1", INT64_MAX}};
  EXPECT_EQ(Spool::make(info, std::nullopt)->nextSeqs(),
            (std::map<int64_t, int64_t>{{0, 8}, {1, INT64_MAX}}));
  // Held frames 10 to 12 outrank the acknowledged 7, so channel 0 continues at 13.
  auto held = Spool::create(info, std::nullopt, framesRange(0, 10, 12));
  EXPECT_EQ(held->nextSeqs(), (std::map<int64_t, int64_t>{{0, 13}, {1, INT64_MAX}}));

  auto spool = Spool::make(infoOf("t1", "text"), std::nullopt);
  spool->setNextSeqs({{1, 9}});
  // A noted number only ever raises the next one: 4 would suggest 5, but 9 is already set and
  // stays.
  spool->noteSeq(1, 4);
  EXPECT_EQ(spool->nextSeqs()[1], 9);
  // Setting, unlike noting, may lower the value. It goes from 9 to 3, and noting 4 then lifts it
  // to 5.
  spool->setNextSeqs({{1, 3}});
  spool->noteSeq(1, 4);
  EXPECT_EQ(spool->nextSeqs()[1], 5);
  spool->noteSeq(2, INT64_MAX);
  EXPECT_EQ(spool->nextSeqs()[2], INT64_MAX);
  // A line appended at the maximum must not wrap the counter round to a negative number.
  spool->appendLine(lineOf(2, 0, 0, "at the top"));
  EXPECT_EQ(spool->nextSeqs()[2], INT64_MAX);
  spool->appendLine(lineOf(3, 0, 0, "new channel"));
  EXPECT_EQ(spool->nextSeqs()[3], 1);
}

TEST_F(SpoolStoreTest, InfoUpdatesSaveOnlyWhatChanges) {
  auto spool = Spool::make(infoOf("a1"), dir);
  fs::path infoFile = dir / "a1.audio.json";
  EXPECT_EQ(SpoolInfo::decode(fileText(infoFile)), infoOf("a1"));
  // Plants text in the info file that a save would overwrite, so finding it intact proves that no
  // save took place.
  auto marked = [&] { writeFile(infoFile, std::string("unchanged")); };
  auto saved = [&] { return SpoolInfo::decode(fileText(infoFile)); };

  marked();
  // Both calls match what a new spool already has, so nothing is to be saved.
  spool->setDeviceFile("");
  spool->noteVoices(0);
  EXPECT_EQ(fileText(infoFile), "unchanged");
  spool->setDeviceFile("dev.wav");
  EXPECT_EQ(saved()->deviceFile, "dev.wav");
  marked();
  spool->setDeviceFile("dev.wav");
  EXPECT_EQ(fileText(infoFile), "unchanged");
  spool->noteVoices(3);
  EXPECT_EQ(saved()->voices, 3);
  marked();
  // The count of voices keeps its highest value, so 2 after 3 changes nothing and causes no save.
  spool->noteVoices(2);
  EXPECT_EQ(fileText(infoFile), "unchanged");
  // The new roles replace the old map as a whole: channel 1, which infoOf() named "them", is gone
  // afterwards.
  spool->setRoles({{0, "mixed"}, {5, "room"}});
  EXPECT_EQ(saved()->roles, (std::map<std::string, std::string>{{"0", "mixed"}, {"5", "room"}}));
  EXPECT_EQ(spool->info().voices, 3);
}

// Both directory levels are missing at the start, so the mode has to be right for each one that
// gets created, not just for the innermost.
TEST_F(SpoolStoreTest, FilesAndDirectoryArePrivate) {
  fs::path nested = dir / "deeper";
  auto spool = Spool::make(infoOf("a1"), nested);
  for (const auto& frame : framesRange(0, 1, 35)) spool->append(frame);
  EXPECT_EQ(modeOf(dir), 0700u);
  EXPECT_EQ(modeOf(nested), 0700u);
  EXPECT_EQ(modeOf(nested / "a1.audio.bls"), 0600u);
  EXPECT_EQ(modeOf(nested / "a1.audio.json"), 0600u);
  size_t names = std::distance(fs::directory_iterator(nested), fs::directory_iterator());
  EXPECT_EQ(names, 2u) << "no temporary file left behind";
}

TEST_F(SpoolStoreTest, ADirectoryOthersCanWriteOrALinkedFileIsNotUsed) {
  // Readable by others: closed to them, then used.
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  // The spool is discarded at once so that the directory is empty for the next check.
  Spool::make(infoOf("a0"), dir)->discard();
  EXPECT_EQ(modeOf(dir), 0700u);

  ::chmod(dir.c_str(), 0777);
  auto open = Spool::make(infoOf("a1"), dir);
  // Write access for others is a reason to refuse the directory, not to tighten it: the spool runs
  // in memory and leaves nothing there.
  EXPECT_FALSE(open->fileURL());
  EXPECT_TRUE(fs::is_empty(dir));
  ::chmod(dir.c_str(), 0700);

  // A data file that is a link elsewhere, symbolic or hard, is never written through or cut.
  writeFile(temp / "elsewhere", std::string("keep"));
  for (bool hard : {false, true}) {
    // Removes the link of the round before, not its target; in the first round there is nothing to
    // remove, which is not an error.
    fs::remove(dir / "a1.audio.bls");
    if (hard) {
      fs::create_hard_link(temp / "elsewhere", dir / "a1.audio.bls");
    } else {
      fs::create_symlink(temp / "elsewhere", dir / "a1.audio.bls");
    }
    auto linked = Spool::make(infoOf("a1"), dir);
    for (const auto& frame : framesRange(0, 1, 40)) linked->append(frame);
    // All 40 frames are acknowledged, the point at which a spool with a file would cut it. The
    // file the link leads to must keep its content even then.
    linked->ack(0, 40);
    linked->finish();
    EXPECT_EQ(fileText(temp / "elsewhere"), "keep") << (hard ? "hard link" : "symbolic link");
    EXPECT_EQ(linked->count(), 0);
  }
  // One refusal for the directory and one for each kind of link.
  EXPECT_EQ(log.countStartingWith("spool file not opened, keeping frames in memory: "), 3u);
}

TEST_F(SpoolStoreTest, SessionIdsThatAreNoFileNamesKeepTheSpoolInMemory) {
  fs::create_directories(dir);
  // With "../x" and no kind, the info file would land exactly here, one level above dir, so this
  // content would show an escape from the directory.
  writeFile(temp / "x.json", std::string("precious"));
  for (std::string id : std::vector<std::string>{
           "../x", "a/b", "", ".", "..", std::string("a\0b", 3), "/x", std::string(250, 'x')}) {
    // The kind is part of the file name, so each id is tried with and without one: 8 ids times 2
    // make the 16 log lines expected at the end.
    for (std::optional<std::string> kind :
         {std::optional<std::string>("audio"), std::optional<std::string>()}) {
      auto spool = Spool::make(infoOf(id, kind), dir);
      EXPECT_FALSE(spool->fileURL() || spool->infoURL()) << id;
      for (const auto& frame : framesRange(0, 1, 40)) spool->append(frame);
      spool->ack(0, 3);
      spool->finish();
      // Refused ids cost only the file: the spool still counts acknowledgements, and 40 - 3 = 37
      // frames remain.
      EXPECT_EQ(spool->allFrames()->size(), 37u);
      spool->discard();
    }
  }
  EXPECT_TRUE(fs::is_empty(dir));
  EXPECT_EQ(fileText(temp / "x.json"), "precious");
  EXPECT_FALSE(fs::exists(temp / "x.bls") || fs::exists(temp / "x.audio.bls"));
  EXPECT_EQ(log.countStartingWith("spool file not opened, keeping frames in memory: "), 16u);
}

// Discarding is final. Each later call is one that would otherwise save the info file or write
// records, and none may create a file again.
TEST_F(SpoolStoreTest, ADiscardedSpoolNeverComesBack) {
  auto spool = Spool::make(infoOf("a1"), dir);
  for (const auto& frame : framesRange(0, 1, 40)) spool->append(frame);
  spool->discard();
  EXPECT_TRUE(fs::is_empty(dir));
  spool->ack(0, 5);
  spool->setRoles({{0, "mixed"}});
  spool->setDeviceFile("d");
  spool->noteVoices(4);
  spool->append(frameOf(0, 41));
  spool->finish();
  EXPECT_TRUE(fs::is_empty(dir));
}

// The restart after a crash: a new spool of the same session keeps what the crashed one stored,
// with its acknowledgements, start and roles, and its own acknowledgements never cut it away.
TEST_F(SpoolStoreTest, ASpoolMadeWhereACrashLeftFramesKeepsThem) {
  SpoolInfo first = infoOf("a1");
  {
    auto crashed = Spool::make(first, dir);
    // Fifty frames fill the window, so all of them are on disk, 50 * 131 = 6550 bytes, even though
    // finish() is never called.
    for (const auto& frame : framesRange(0, 1, 50)) crashed->append(frame);
    crashed->ack(0, 10);
  }  // dropped without finish(), as a killed process leaves it
  SpoolInfo again = infoOf("a1");
  // A different start and different roles make it visible which side wins. The stored start is
  // kept; the roles are merged, with the new name taking precedence on channel 1.
  again.startedAt += std::chrono::hours(1);
  again.roles = {{"1", "room"}};
  auto spool = Spool::make(again, dir);
  EXPECT_EQ(
      log.lines(),
      (std::vector<std::string>{"spool carried over what was stored for a1.audio: 6550 bytes"}));
  EXPECT_EQ(spool->acked(), (std::map<int64_t, int64_t>{{0, 10}}));
  // Numbering goes on after the stored frames, not after the acknowledged 10, so no number is
  // given out twice.
  EXPECT_EQ(spool->nextSeqs(), (std::map<int64_t, int64_t>{{0, 51}}));
  for (const auto& frame : framesRange(1, 1, 40)) spool->append(frame);
  spool->ack(1, 40);
  // All of this spool's own frames are acknowledged, so the file is cut back to where they began,
  // 6550 bytes, and not to zero.
  EXPECT_EQ(fs::file_size(dir / "a1.audio.bls"), 6550u);
  spool->finish();

  auto found = Spool::waiting(dir);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].info.startedAt, first.startedAt);
  EXPECT_EQ(found[0].info.rolesByChannel(),
            (std::map<int64_t, std::string>{{0, "mixed"}, {1, "room"}}));
  EXPECT_EQ(found[0].info.ackedByChannel(), (std::map<int64_t, int64_t>{{0, 10}, {1, 40}}));
  // Frames 1 to 10 of channel 0 and all of channel 1 are acknowledged, which leaves 11 to 50 to be
  // delivered.
  EXPECT_EQ(Spool::storedFrames(found[0]), framesRange(0, 11, 50));
}

// A full disk at the first save, or any failure of it: frames wait in memory, since records
// without an info file are found by no one, and the save is made again at the next append.
TEST_F(SpoolStoreTest, RecordsWaitForTheFirstInfoSave) {
  SyscallsOverride override;
  static bool full;
  // Set before the spool is made, so that the save inside Spool::make is the one that fails.
  full = true;
  override.calls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    if (full) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buffer, count, offset);
  };
  auto spool = Spool::make(infoOf("a1"), dir);
  auto frames = framesRange(0, 1, 41);
  for (int i = 0; i < 40; ++i) spool->append(frames[i]);
  // Forty frames would normally have filled the window and been written; without the info file the
  // data file stays empty.
  EXPECT_EQ(fs::file_size(dir / "a1.audio.bls"), 0u);
  EXPECT_FALSE(fs::exists(dir / "a1.audio.json"));
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"spool info file not saved: No space left on device"}));
  full = false;
  // A single append is enough to save the info file and then write the 40 waiting frames and this
  // one, in order.
  spool->append(frames[40]);
  EXPECT_EQ(onDisk("a1.audio"), frames);
  EXPECT_EQ(SpoolInfo::decode(fileText(dir / "a1.audio.json")), infoOf("a1"));
  size_t names = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
  EXPECT_EQ(names, 2u) << "no temporary file left behind";
}

}  // namespace
}  // namespace brimlow
