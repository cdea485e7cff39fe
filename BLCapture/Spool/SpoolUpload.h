// A whole spool as one byte stream: a header line, then every frame's record in order, taken
// piece by piece so that a large spool is never loaded at once. A piece is a range of the data
// file (read in chunks of at most 256 KiB) or a frame held only in memory.
//
//   auto upload = spool->makeUpload();
//   auto chunks = upload->makeIterator();
//   while (auto chunk = chunks.next()) send(*chunk);   // throws SpoolReadError
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <variant>
#include <vector>

#include "BLCapture/Spool/SpoolFile.h"
#include "BLCapture/Spool/SpoolFrame.h"

namespace brimlow {

// The data file could not be read, or no longer holds the bytes the upload was made from.
class SpoolReadError : public std::runtime_error {
 public:
  SpoolReadError() : std::runtime_error("the spool's data file could not be read") {}
};

class SpoolUploadIterator;

// What the records that start in each chunk of an upload's file pieces say, taken when the
// upload is made, so that a read tells those records from whatever lies there by the time it
// is read (a file rewritten by a later owner, cut and grown again).
class SpoolRecordChecks {
 public:
  using Read = std::function<std::optional<SpoolBytes>(int64_t offset, int64_t count)>;

  // A record at `offset` inside the chunk that starts at `chunk`.
  void add(int64_t chunk, int64_t offset, const SpoolFile::RecordHeader& header);
  // The chunk of `count` bytes at `offset`, read through `read` together with the few bytes
  // after it (up to `end`) that finish a header begun inside; nothing unless its records are
  // the ones added.
  std::optional<SpoolBytes> read(int64_t offset, int64_t count, int64_t end,
                                 const Read& read) const;

 private:
  struct Chunk {
    int64_t firstRecord = 0;
    uint64_t digest = 0;
  };
  static uint64_t mix(uint64_t digest, const SpoolFile::RecordHeader& header);
  std::map<int64_t, Chunk> chunks_;
};

struct SpoolUpload {
  // Whole records back to back in the data file.
  struct FilePiece {
    int64_t offset = 0;
    int64_t length = 0;
    bool operator==(const FilePiece&) const = default;
  };
  using Piece = std::variant<FilePiece, SpoolFrame>;
  // Exactly `count` bytes of the data file at `offset`, or nothing.
  using Read = std::function<std::optional<SpoolBytes>(int64_t offset, int64_t count)>;

  static constexpr int64_t kChunkSize = 262144;

  int64_t frames = 0;
  int64_t length = 0;  // the header and every piece
  SpoolBytes head;
  std::vector<Piece> pieces;
  Read read;

  // Adds a record's range, growing the last piece when the record follows it in the file.
  void addFileRange(int64_t offset, int64_t size);
  // The same, noting the record's header in `checks`.
  void addRecord(int64_t offset, const SpoolFile::RecordHeader& header, SpoolRecordChecks& checks);

  SpoolUploadIterator makeIterator() const;
};

// Hands out an upload's stream chunk by chunk; one consumer at a time.
class SpoolUploadIterator {
 public:
  explicit SpoolUploadIterator(SpoolUpload upload) : upload_(std::move(upload)) {}
  // The next chunk, or nothing after the last. A failed read throws and keeps the position,
  // so asking again retries the same chunk.
  std::optional<SpoolBytes> next();

 private:
  SpoolUpload upload_;
  bool started_ = false;
  size_t piece_ = 0;
  int64_t done_ = 0;
};

inline SpoolUploadIterator SpoolUpload::makeIterator() const {
  return SpoolUploadIterator(*this);
}

}  // namespace brimlow
