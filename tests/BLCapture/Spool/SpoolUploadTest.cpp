/*
 * Takes uploads from a spool and reads them to the end, comparing the stream with a body encoded
 * from the same frames in memory. An upload is a header followed by pieces, each a range of the
 * data file or a single frame still in memory, and an iterator hands them out as chunks. It is a
 * snapshot: the spool may go on appending, but if the records in its range are cut or rewritten,
 * reading has to throw. The file is changed behind the spool's back, or its writes are made to
 * fail, to reach those cases.
 */
#include "BLCapture/Spool/SpoolUpload.h"

#include <gtest/gtest.h>

#include <thread>

#include "BLCapture/Spool/Spool.h"
#include "tests/BLCapture/Spool/SpoolTesting.h"

namespace brimlow {
namespace {

using namespace testing;
namespace fs = std::filesystem;
using FilePiece = SpoolUpload::FilePiece;

// Every chunk of the stream, in order.
std::vector<SpoolBytes> chunksOf(const SpoolUpload& upload) {
  std::vector<SpoolBytes> chunks;
  // Each call starts a new pass from the header, so one upload can be read several times. A read
  // error passes through to the caller.
  auto iterator = upload.makeIterator();
  while (auto chunk = iterator.next()) chunks.push_back(std::move(*chunk));
  return chunks;
}

SpoolBytes streamOf(const SpoolUpload& upload) {
  SpoolBytes stream;
  for (const auto& chunk : chunksOf(upload))
    stream.insert(stream.end(), chunk.begin(), chunk.end());
  // The length is announced before anything is read, so it has to match the bytes that really
  // come.
  EXPECT_EQ(int64_t(stream.size()), upload.length);
  return stream;
}

SpoolBytes expectedStream(const std::vector<SpoolFrame>& frames, bool text = false) {
  // The roles repeat those of infoOf(), because they are part of the header.
  return SpoolFile::uploadBody(frames, {{0, "mixed"}, {1, "them"}}, text);
}

class SpoolUploadTest : public ::testing::Test {
 protected:
  TempDir temp;
  fs::path dir = temp / "spool";
  SpoolLog log;
};

TEST_F(SpoolUploadTest, RecordsOnDiskMakeOneFilePiece) {
  auto spool = Spool::make(infoOf("a1"), dir);
  auto frames = framesRange(0, 1, 40);
  for (const auto& frame : frames) spool->append(frame);
  auto upload = spool->makeUpload();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->frames, 40);
  // All 40 records are on disk, so they form one range of 5240 bytes, although the spool also
  // keeps recent payloads in memory.
  EXPECT_EQ(upload->pieces, (std::vector<SpoolUpload::Piece>{FilePiece{0, 40 * 131}}));
  SpoolBytes expected = SpoolFile::uploadHeader(40, {{0, "mixed"}, {1, "them"}}, false);
  SpoolBytes file = fileBytes(dir / "a1.audio.bls");
  expected.insert(expected.end(), file.begin(), file.end());
  EXPECT_EQ(streamOf(*upload), expected);
  EXPECT_EQ(std::string(upload->head.begin(), upload->head.end()), "BLS1 40 0=mixed 1=them\n");

  // A snapshot: later frames are not in it.
  spool->append(frameOf(0, 41));
  EXPECT_EQ(streamOf(*upload), expected);
}

TEST_F(SpoolUploadTest, FramesWaitingToBeWrittenFollowTheFileRange) {
  SyscallsOverride override;
  static bool full;
  full = false;
  // Records fail from the second on; the info file's writes pass.
  override.calls().pwrite = [](int fd, const void* buffer, size_t count, off_t offset) -> ssize_t {
    if (full && count == 131) {
      errno = ENOSPC;
      return -1;
    }
    return ::pwrite(fd, buffer, count, offset);
  };
  auto spool = Spool::make(infoOf("t1", "text"), dir);
  auto frames = framesRange(0, 1, 4);
  spool->append(frames[0]);
  full = true;
  spool->append(frames[1]);
  spool->append(frames[2]);
  auto upload = spool->makeUpload();
  ASSERT_TRUE(upload);
  // The first record is in the file; the two that could not be written come from memory, one piece
  // each, in the order they were appended.
  EXPECT_EQ(upload->pieces,
            (std::vector<SpoolUpload::Piece>{FilePiece{0, 131}, frames[1], frames[2]}));
  EXPECT_EQ(streamOf(*upload), expectedStream({frames[0], frames[1], frames[2]}, true));
  EXPECT_EQ(upload->head[2], 'T');

  full = false;
  // Appending with room again writes the two waiting frames first, so the next upload needs just
  // one range of 4 * 131 = 524 bytes.
  spool->append(frames[3]);
  upload = spool->makeUpload();
  EXPECT_EQ(upload->pieces, (std::vector<SpoolUpload::Piece>{FilePiece{0, 4 * 131}}));
  EXPECT_EQ(streamOf(*upload), expectedStream(frames, true));
}

TEST_F(SpoolUploadTest, FramesInMemoryNeedNoFile) {
  auto spool = Spool::make(infoOf("m1"), std::nullopt);
  auto frames = framesRange(0, 1, 3);
  for (const auto& frame : frames) spool->append(frame);
  auto upload = spool->makeUpload();
  ASSERT_TRUE(upload);
  EXPECT_EQ(upload->pieces.size(), 3u);
  EXPECT_EQ(streamOf(*upload), expectedStream(frames));
  // One chunk for the header and one for each of the three frames: frames in memory are not
  // joined.
  EXPECT_EQ(chunksOf(*upload).size(), 4u);
}

TEST_F(SpoolUploadTest, FilePiecesComeInChunksOf256KiB) {
  auto spool = Spool::make(infoOf("a1"), dir);
  auto frames = framesRange(0, 1, 40, 14989);  // records of 15000 bytes: 600,000 in all
  for (const auto& frame : frames) spool->append(frame);
  auto upload = spool->makeUpload();
  ASSERT_TRUE(upload);
  auto chunks = chunksOf(*upload);
  ASSERT_EQ(chunks.size(), 4u);
  // Chunks pay no regard to records: 262144 bytes hold 17 records of 15000 and the first 7144
  // bytes of the next. After two full chunks, 600000 - 524288 = 75712 bytes are left.
  EXPECT_EQ(chunks[1].size(), 262144u);
  EXPECT_EQ(chunks[2].size(), 262144u);
  EXPECT_EQ(chunks[3].size(), 75712u);
  EXPECT_EQ(streamOf(*upload), expectedStream(frames));
}

TEST_F(SpoolUploadTest, AnUploadFromBeforeACutFailsInsteadOfReadingNewRecords) {
  auto spool = Spool::make(infoOf("a1"), dir);
  for (const auto& frame : framesRange(0, 1, 40)) spool->append(frame);
  auto upload = spool->makeUpload();
  ASSERT_TRUE(upload);
  // Acknowledging everything cuts the file, which takes away the range the upload refers to.
  spool->ack(0, 40);
  auto chunks = upload->makeIterator();
  ASSERT_TRUE(chunks.next());  // the header
  EXPECT_THROW(chunks.next(), SpoolReadError);

  // New records of the same sizes now lie where the old ones were.
  for (const auto& frame : framesRange(1, 1, 40)) spool->append(frame);
  // The range can be read again and has the right length, so a check of the size alone would let
  // the wrong frames through.
  EXPECT_THROW(chunks.next(), SpoolReadError);
  EXPECT_THROW(streamOf(*upload), SpoolReadError);
  // A fresh upload works, so only the one taken before the cut is spoiled.
  EXPECT_EQ(streamOf(*spool->makeUpload()), expectedStream(framesRange(1, 1, 40)));
}

// The data file is rewritten in place with records of other frames, of the same sizes, while
// an upload is read (as a later owner of a spool found on disk may do): the upload fails rather
// than carry other frames.
TEST_F(SpoolUploadTest, AnUploadFailsWhenItsRecordsAreRewritten) {
  for (bool fromDisk : {true, false}) {
    SCOPED_TRACE(fromDisk ? "uploaded from disk" : "uploaded by the live spool");
    fs::remove_all(dir);
    auto spool = Spool::make(infoOf("a1"), dir);
    for (const auto& frame : framesRange(0, 1, 40)) spool->append(frame);
    std::optional<SpoolUpload> upload;
    if (fromDisk) {
      // The file is complete after this, and the upload is then built from what is found in the
      // directory, not from the spool's own state.
      spool->finish();
      upload = Spool::upload(Spool::waiting(dir).at(0));
    } else {
      upload = spool->makeUpload();
    }
    ASSERT_TRUE(upload);
    SpoolBytes other = recordsOf(framesRange(1, 1, 40));
    std::fstream file(dir / "a1.audio.bls", std::ios::in | std::ios::out | std::ios::binary);
    file.write(reinterpret_cast<const char*>(other.data()), std::streamsize(other.size()));
    // Closing flushes the new bytes; before that the upload could still read the old ones.
    file.close();
    EXPECT_THROW(streamOf(*upload), SpoolReadError);
  }
}

TEST_F(SpoolUploadTest, AFailedChunkIsRetriedFromTheSamePlace) {
  auto spool = Spool::make(infoOf("a1"), dir);
  auto frames = framesRange(0, 1, 40);
  for (const auto& frame : frames) spool->append(frame);
  spool->finish();
  auto upload = spool->makeUpload();
  ASSERT_TRUE(upload);
  fs::path file = dir / "a1.audio.bls";
  SpoolBytes saved = fileBytes(file);
  // Empties the file without touching the spool, which stands for a read error that later goes
  // away.
  fs::resize_file(file, 0);
  spool = nullptr;  // the upload holds the spool
  auto chunks = upload->makeIterator();
  SpoolBytes stream = *chunks.next();
  EXPECT_THROW(chunks.next(), SpoolReadError);
  // A second failure shows that the iterator neither moves on nor gives up after the first.
  EXPECT_THROW(chunks.next(), SpoolReadError);
  writeFile(file, saved);
  while (auto chunk = chunks.next()) stream.insert(stream.end(), chunk->begin(), chunk->end());
  EXPECT_EQ(stream, expectedStream(frames));
}

TEST(SpoolConcurrencyTest, AnUploadIsReadWhileTheSpoolGoesOnAppending) {
  TempDir temp;
  auto spool = Spool::make(infoOf("a1"), temp / "spool");
  auto frames = framesRange(0, 1, 300, 2000);
  for (int i = 0; i < 200; ++i) spool->append(frames[i]);
  auto upload = spool->makeUpload();
  ASSERT_TRUE(upload);
  // The writer extends the very file the upload is reading. Only this thread uses the spool
  // meanwhile; the main thread reads through the upload.
  std::thread writer([&] {
    for (int i = 200; i < 300; ++i) spool->append(frames[i]);
  });
  SpoolBytes stream = streamOf(*upload);
  writer.join();
  // Just the first 200 frames are expected, however far the writer got during the read.
  EXPECT_EQ(stream, expectedStream(std::vector<SpoolFrame>(frames.begin(), frames.begin() + 200)));
}

}  // namespace
}  // namespace brimlow
