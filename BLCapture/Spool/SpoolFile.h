// The spool's on-disk formats: the data file's records, the stored-line JSON of text spools and
// the upload stream's header. Every reader here takes a byte buffer and trusts nothing in it:
// the files outlive the process that wrote them and may be cut short or damaged.
//
//   SpoolBytes record = SpoolFile::encodeRecord(frame);
//   std::vector<SpoolFrame> frames = SpoolFile::decodeRecords(fileBytes);
//   std::optional<TranscribedLine> line = SpoolFile::line(frame);
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "BLCapture/Core/TranscribedLine.h"
#include "BLCapture/Spool/SpoolFrame.h"

namespace brimlow::SpoolFile {

inline constexpr std::string_view kAudioMagic = "BLS1";
inline constexpr std::string_view kTextMagic = "BLT1";
inline constexpr int64_t kHeaderSize = 11;
inline constexpr int64_t kMaxPayload = 65535;

// A record's header as read from the file: values are never negative.
struct RecordHeader {
  int64_t channel = 0;
  int64_t seq = 0;
  int64_t t = 0;
  int64_t length = 0;  // payload bytes that follow the header

  bool operator==(const RecordHeader&) const = default;
};

// The header at the start of `bytes`, which must hold at least headerSize bytes.
RecordHeader readHeader(std::span<const uint8_t> bytes);

// The file keeps the low 32 bits of a sequence number; the channel's highest acknowledged
// number (when there is one) says which of them are acknowledged (nothing comes back) and lifts
// the others into the range just above it, so that read-back and acknowledged numbers compare
// in one range even past 2^32.
std::optional<int64_t> unacknowledgedSeq(int64_t storedSeq, std::optional<int64_t> acked);

// Bytes a frame's record takes: the header and at most maxPayload bytes of packet.
int64_t recordSize(int64_t packetLength);

SpoolBytes encodeRecord(const SpoolFrame& frame);
// Whole records in file order; a trailing partial record is left out.
std::vector<SpoolFrame> decodeRecords(std::span<const uint8_t> bytes);
// Where the last whole record of `bytes` ends (0 when there is none).
int64_t wholeRecordsLength(std::span<const uint8_t> bytes);

// A text spool's record packet.
struct StoredLine {
  int64_t s = 0;
  int64_t e = 0;
  std::string x;
  std::optional<std::string> w{};
  std::optional<int64_t> v{};

  bool operator==(const StoredLine&) const = default;
};

// JSON of a stored line, at most maxPayload bytes: a longer text is shortened at a character
// boundary, so that the record never cuts the JSON.
SpoolBytes encodeStoredLine(const StoredLine& line);
std::optional<StoredLine> decodeStoredLine(std::span<const uint8_t> bytes);

SpoolFrame frame(const TranscribedLine& line, int64_t seq);
std::optional<TranscribedLine> line(const SpoolFrame& frame);

// The upload stream's first line: magic, frame count and "channel=role" pairs, then a line feed.
SpoolBytes uploadHeader(int64_t frames, const std::map<int64_t, std::string>& roles, bool text);
// A whole stream for frames held in memory.
SpoolBytes uploadBody(const std::vector<SpoolFrame>& frames,
                      const std::map<int64_t, std::string>& roles, bool text);

}  // namespace brimlow::SpoolFile
