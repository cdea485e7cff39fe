/*
 * Follows frames from append through nextUnsent to ack, and checks what is handed out when
 * payloads sit in memory, in the data file or in neither. Payloads that no longer fit in memory
 * are read back from the file, so many tests first append enough frames to spill and then disturb
 * the file or replace a system call. Sending and acknowledging are separate: a sent frame stays in
 * the spool until ack covers it, and markAllUnsent offers it again.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "BLCapture/Spool/Spool.h"
#include "tests/BLCapture/Spool/SpoolTesting.h"

namespace brimlow {
namespace {

using namespace testing;
namespace fs = std::filesystem;

class SpoolSendingTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path dir = temp / "spool";
  SpoolLog log;

  // At the default size, 40 frames are enough to spill: the newest 34 payloads stay in memory and
  // the first 6 can be had from the file alone. Several expectations below rest on these numbers.
  std::shared_ptr<Spool> spilled(int64_t frames, size_t size = 120) {
    auto spool = Spool::make(infoOf("a1"), dir);
    for (const auto& frame : framesRange(0, 1, frames, size)) spool->append(frame);
    return spool;
  }
  // Stops when nextUnsent has nothing to give, which can also mean that the remaining payloads
  // cannot be read just now. Nothing is acknowledged, so the frames stay in the spool.
  std::vector<SpoolFrame> sendAll(Spool& spool) {
    std::vector<SpoolFrame> sent;
    while (auto frame = spool.nextUnsent()) sent.push_back(*frame);
    return sent;
  }
};

std::vector<std::pair<int64_t, int64_t>> ids(const std::vector<SpoolFrame>& frames) {
  std::vector<std::pair<int64_t, int64_t>> result;
  for (const auto& frame : frames) result.emplace_back(frame.channel, frame.seq);
  return result;
}

TEST_F(SpoolSendingTest, AcknowledgementRemovesFramesAndMovesTheSendCursorBack) {
  auto spool = Spool::make(infoOf("a1"), dir);
  for (auto [channel, seq] : {std::pair{0, 1}, {1, 1}, {0, 2}, {0, 3}}) {
    spool->append(frameOf(channel, seq));
  }
  // Sends (0, 1), (1, 1) and (0, 2), which puts the cursor at position 3. The acknowledgement
  // removes two frames before it, so it has to move to position 1; left at 3, it would skip (0,
  // 3).
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(spool->nextUnsent());
  spool->ack(0, 2);
  EXPECT_EQ(spool->count(), 2);
  EXPECT_EQ(ids(*spool->allFrames()), (std::vector<std::pair<int64_t, int64_t>>{{1, 1}, {0, 3}}));
  EXPECT_EQ(spool->nextUnsent(), frameOf(0, 3));  // (1, 1) stays sent
  EXPECT_FALSE(spool->nextUnsent());
  // The acknowledgement is in the info file as soon as ack returns, without a call to finish.
  EXPECT_EQ(SpoolInfo::decode(fileText(dir / "a1.audio.json"))->acked,
            (std::map<std::string, int64_t>{{"0", 2}}));
  EXPECT_EQ(spool->acked(), (std::map<int64_t, int64_t>{{0, 2}}));

  spool->markAllUnsent();
  EXPECT_TRUE(spool->hasUnsent());
  EXPECT_EQ(spool->nextUnsent(), frameOf(1, 1));
}

TEST_F(SpoolSendingTest, OnlyAHigherAcknowledgementChangesAnything) {
  auto spool = Spool::make(infoOf("a1"), dir);
  spool->append(frameOf(0, 0));
  spool->append(frameOf(0, 6));
  fs::path infoFile = dir / "a1.audio.json";
  spool->ack(0, 5);
  EXPECT_EQ(spool->count(), 1);
  // Puts a marker in place of the info file; any save by the spool would overwrite it.
  writeFile(infoFile, std::string("unchanged"));
  spool->ack(0, 5);
  spool->ack(0, 4);
  // A channel without an acknowledgement behaves as if it stood at -1, so -1 changes nothing and 0
  // is the first value that counts.
  spool->ack(1, -1);
  EXPECT_EQ(fileText(infoFile), "unchanged");
  EXPECT_EQ(spool->acked(), (std::map<int64_t, int64_t>{{0, 5}}));
  spool->ack(1, 0);
  EXPECT_EQ(spool->acked(), (std::map<int64_t, int64_t>{{0, 5}, {1, 0}}));
  EXPECT_EQ(SpoolInfo::decode(fileText(infoFile))->acked.at("1"), 0);
}

TEST_F(SpoolSendingTest, ASpoolAcknowledgedToTheEndStartsAgainInMemory) {
  auto spool = spilled(40);
  spool->ack(0, 40);
  EXPECT_EQ(spool->count(), 0);
  EXPECT_EQ(fs::file_size(dir / "a1.audio.bls"), 0u);
  EXPECT_FALSE(spool->isSpilling());
  auto next = framesRange(0, 41, 75);
  // After the restart, 34 frames of 120 bytes fit in memory and the file stays empty. The 35th
  // append writes all 35 at once, from the start of the file.
  for (int i = 0; i < 34; ++i) spool->append(next[i]);
  EXPECT_EQ(fs::file_size(dir / "a1.audio.bls"), 0u);
  spool->append(next[34]);
  EXPECT_EQ(SpoolFile::decodeRecords(fileBytes(dir / "a1.audio.bls")), next);
  EXPECT_EQ(sendAll(*spool), next);
}

TEST_F(SpoolSendingTest, PayloadsThatLeftMemoryAreReadBackWhole) {
  auto spool = Spool::make(infoOf("a1"), dir);
  std::vector<SpoolFrame> frames = framesRange(0, 1, 40);
  frames[0].packet = payloadOf(0, 1, 70000);
  frames[1].packet.clear();
  for (const auto& frame : frames) spool->append(frame);
  std::vector<SpoolFrame> expected = frames;
  // The length field of a record ends at 65535, so the rest of the 70000 bytes is gone once the
  // payload has left memory.
  expected[0].packet.resize(65535);
  EXPECT_EQ(sendAll(*spool), expected);
  EXPECT_FALSE(spool->hasUnsent());
  EXPECT_FALSE(spool->nextUnsent());
  EXPECT_EQ(spool->allFrames(), expected);
  spool->markAllUnsent();
  EXPECT_EQ(spool->nextUnsent(), expected[0]);
}

TEST_F(SpoolSendingTest, AllFramesNeedsTheFileOnlyForPayloadsThatLeftMemory) {
  auto spool = spilled(40);
  // After finish the spool opens the file by name to read it. With a descriptor still open,
  // removing the file would have no effect on reads, because Linux keeps the data until the last
  // descriptor is closed.
  spool->finish();
  fs::remove(dir / "a1.audio.bls");
  // The first 6 payloads cannot be read, and allFrames then returns nothing at all instead of a
  // partial list.
  EXPECT_FALSE(spool->allFrames());

  // Empty packets and payloads still in memory never touch the file.
  auto held = Spool::make(infoOf("h1"), dir);
  held->append(SpoolFrame{0, 1, 0, {}});
  held->append(frameOf(0, 2));
  held->finish();
  fs::remove(dir / "h1.audio.bls");
  EXPECT_EQ(held->allFrames()->size(), 2u);
  EXPECT_EQ(sendAll(*held).size(), 2u);
}

std::vector<SpoolFrame> sorted(std::vector<SpoolFrame> frames) {
  std::sort(frames.begin(), frames.end(),
            [](const SpoolFrame& a, const SpoolFrame& b) { return a.seq < b.seq; });
  return frames;
}

// A payload that cannot be read back holds up nothing behind it and is never handed out empty;
// it goes once it can be read, and the failure is logged once however often it is tried.
TEST_F(SpoolSendingTest, AnUnreadablePayloadIsPassedOverAndSentOnceItCanBeRead) {
  auto spool = spilled(40);
  spool->finish();
  fs::path file = dir / "a1.audio.bls";
  fs::rename(file, temp / "away.bls");
  EXPECT_EQ(sendAll(*spool), framesRange(0, 7, 40));  // the first 6 left memory
  EXPECT_FALSE(spool->hasUnsent());
  for (int i = 0; i < 1000; ++i) EXPECT_FALSE(spool->nextUnsent());
  EXPECT_EQ(log.countStartingWith("spool read failed: "), 1u);

  fs::rename(temp / "away.bls", file);
  // Sorted because the order in which passed-over frames are handed out later is not part of what
  // is tested.
  EXPECT_EQ(sorted(sendAll(*spool)), framesRange(0, 1, 6));
  EXPECT_FALSE(spool->nextUnsent());

  SyscallsOverride override;
  override.calls().pread = [](int, void*, size_t, off_t) -> ssize_t {
    errno = EIO;
    return -1;
  };
  spool->markAllUnsent();
  EXPECT_EQ(sendAll(*spool), framesRange(0, 7, 40));
  // Six payloads fail here but add one line. The earlier failure does not silence this one.
  EXPECT_EQ(log.countStartingWith("spool read failed: Input/output error"), 1u);
}

// Someone cuts the data file under a live spool, which then writes past the cut: the hole reads
// as zeros, which must never go out as the frames that were there.
TEST_F(SpoolSendingTest, ADataFileCutFromOutsideHandsOutNoZeros) {
  auto spool = spilled(40);
  // The spool goes on writing at its own offset, 40 * 131 = 5240, so that many bytes at the start
  // become a hole.
  fs::resize_file(dir / "a1.audio.bls", 0);
  for (const auto& frame : framesRange(0, 41, 80)) spool->append(frame);
  // The 40 first were written before the cut; those of them still in memory are gone there too.
  EXPECT_EQ(sendAll(*spool), framesRange(0, 41, 80));
  EXPECT_EQ(
      log.countStartingWith("spool read failed: the data file no longer holds the frame's record"),
      1u);
}

TEST_F(SpoolSendingTest, ReadsGoOnAfterInterruptionsAndShortCounts) {
  auto spool = spilled(40);
  SyscallsOverride override;
  // Static because a lambda with captures cannot become a function pointer. It is set to 0
  // separately, since a static keeps its value when the test is repeated in one process.
  static int calls;
  calls = 0;
  override.calls().pread = [](int fd, void* buffer, size_t count, off_t offset) -> ssize_t {
    if (++calls % 2 == 1) {
      errno = EINTR;
      return -1;
    }
    return ::pread(fd, buffer, std::min<size_t>(count, 7), offset);
  };
  EXPECT_EQ(sendAll(*spool), framesRange(0, 1, 40));
  // Each payload of 120 bytes takes at least 18 reads of up to 7 bytes, each after an
  // interruption, so 36 calls. A count above 40 shows that the replacement was really used for
  // several payloads.
  EXPECT_GT(calls, 40);
  // Offset 11 is just past the first record's header.
  EXPECT_EQ(spool->read(11, 120), payloadOf(0, 1));
}

TEST_F(SpoolSendingTest, AFailedCutKeepsNewRecordsAfterTheOldOnes) {
  auto spool = spilled(40);
  {
    SyscallsOverride override;
    override.calls().ftruncate = [](int, off_t) {
      errno = EPERM;
      return -1;
    };
    // Every frame is acknowledged, but the file cannot be emptied. The spool must keep counting
    // its length as 5240, or new records would overwrite part of the old ones.
    spool->ack(0, 40);
  }
  EXPECT_EQ(spool->fileLength(), 40 * 131);
  auto next = framesRange(1, 1, 35);
  for (const auto& frame : next) spool->append(frame);
  auto expected = framesRange(0, 1, 40);
  expected.insert(expected.end(), next.begin(), next.end());
  EXPECT_EQ(SpoolFile::decodeRecords(fileBytes(dir / "a1.audio.bls")), expected);
  // The acknowledged records are still in the file, yet they are not sent again.
  EXPECT_EQ(sendAll(*spool), next);
}

TEST(SpoolConcurrencyTest, SendingAndAcknowledgingWhileAnotherThreadAppends) {
  TempDir temp;
  auto spool = Spool::make(infoOf("a1"), temp / "spool");
  constexpr int64_t kTotal = 600;
  std::thread writer([&] {
    for (const auto& frame : framesRange(0, 1, kTotal)) spool->append(frame);
  });
  std::vector<SpoolFrame> sent;
  while (int64_t(sent.size()) < kTotal) {
    if (auto frame = spool->nextUnsent()) {
      sent.push_back(*frame);
      // Acknowledges every 50th frame while the writer is still appending, so frames are removed
      // before the cursor as others are added at the end. A cursor moved wrongly would repeat or
      // skip a frame, and the comparison after the join would show it.
      if (frame->seq % 50 == 0) spool->ack(0, frame->seq);
    } else {
      // An empty result here just means that the writer is behind, so the loop ends on the number
      // of frames, not on the first empty answer.
      std::this_thread::yield();
    }
  }
  writer.join();
  EXPECT_EQ(sent, framesRange(0, 1, kTotal));
  spool->ack(0, kTotal);
  EXPECT_EQ(spool->count(), 0);
}

}  // namespace
}  // namespace brimlow
