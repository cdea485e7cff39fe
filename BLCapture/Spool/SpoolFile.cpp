/*
 * Turns frames and transcribed lines into the bytes a spool stores and uploads, and back again.
 * Each record is an 11-byte big-endian header (channel, sequence, time, payload length) followed
 * by its payload; a text line becomes a small JSON payload inside such a record. An upload is one
 * text header line followed by the same records. Readers walk the records from the front and stop
 * at the first incomplete one. The functions share no state and open no files.
 */
#include "BLCapture/Spool/SpoolFile.h"

#include <algorithm>

#include "BLCapture/Spool/SpoolJSON.h"

namespace brimlow::SpoolFile {
namespace {

// Only the low `width` bytes are written: 0x0102 at width 2 gives 01 02, and higher bits are
// dropped.
void putBigEndian(SpoolBytes& out, uint64_t value, int width) {
  for (int shift = (width - 1) * 8; shift >= 0; shift -= 8) out.push_back(uint8_t(value >> shift));
}

uint64_t getBigEndian(const uint8_t* at, int width) {
  uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | at[i];
  return value;
}

// Where a prefix of at most `size` bytes ends without splitting a UTF-8 sequence.
size_t characterBoundary(const std::string& text, size_t size) {
  while (size > 0 && size < text.size() && (uint8_t(text[size]) & 0xC0) == 0x80) --size;
  return size;
}

// The ordered object keeps the keys as inserted; `w` and `v` are left out when absent, which
// decodeStoredLine() accepts.
std::string dumpLine(const StoredLine& line) {
  nlohmann::ordered_json object{{"s", line.s}, {"e", line.e}, {"x", line.x}};
  if (line.w) object["w"] = *line.w;
  if (line.v) object["v"] = *line.v;
  return spooljson::dump(object);
}

}  // namespace

// Reads 11 bytes without checking, so callers must make sure that many are there.
RecordHeader readHeader(std::span<const uint8_t> bytes) {
  const uint8_t* at = bytes.data();
  return RecordHeader{at[0], int64_t(getBigEndian(at + 1, 4)), int64_t(getBigEndian(at + 5, 4)),
                      int64_t(getBigEndian(at + 9, 2))};
}

// Records keep only the low 32 bits of a sequence number, so the upper bits are taken from the
// acknowledged one. With 0x100000005 acknowledged, a stored 5 gives nothing and a stored 7 gives
// 0x100000007.
std::optional<int64_t> unacknowledgedSeq(int64_t storedSeq, std::optional<int64_t> acked) {
  if (!acked || *acked < 0) return storedSeq;
  constexpr int64_t kLow = 0xFFFFFFFF;
  if (storedSeq <= (*acked & kLow)) return std::nullopt;
  return (*acked & ~kLow) | storedSeq;
}

// Must cap the payload as encodeRecord() does, or computed sizes would differ from the bytes
// written.
int64_t recordSize(int64_t packetLength) {
  return kHeaderSize + std::min(packetLength, kMaxPayload);
}

SpoolBytes encodeRecord(const SpoolFrame& frame) {
  size_t n = std::min<size_t>(frame.packet.size(), kMaxPayload);
  SpoolBytes record;
  record.reserve(kHeaderSize + n);
  record.push_back(uint8_t(frame.channel));
  putBigEndian(record, uint64_t(frame.seq), 4);
  putBigEndian(record, uint64_t(frame.t), 4);
  putBigEndian(record, n, 2);
  record.insert(record.end(), frame.packet.begin(), frame.packet.begin() + n);
  return record;
}

std::vector<SpoolFrame> decodeRecords(std::span<const uint8_t> bytes) {
  std::vector<SpoolFrame> frames;
  size_t p = 0;
  while (bytes.size() - p >= size_t(kHeaderSize)) {
    RecordHeader header = readHeader(bytes.subspan(p));
    size_t start = p + kHeaderSize;
    // A payload cut short ends the walk; the frames before it are still returned.
    if (bytes.size() - start < size_t(header.length)) break;
    frames.push_back(
        SpoolFrame{header.channel, header.seq, header.t,
                   SpoolBytes(bytes.begin() + start, bytes.begin() + start + header.length)});
    p = start + header.length;
  }
  return frames;
}

// Walks as decodeRecords() does but copies no payloads. A 16-byte record followed by a header
// announcing 8 bytes with only 3 present gives 16.
int64_t wholeRecordsLength(std::span<const uint8_t> bytes) {
  size_t p = 0;
  while (bytes.size() - p >= size_t(kHeaderSize)) {
    size_t next = p + kHeaderSize + readHeader(bytes.subspan(p)).length;
    if (next > bytes.size()) break;
    p = next;
  }
  return int64_t(p);
}

SpoolBytes encodeStoredLine(const StoredLine& line) {
  std::string json = dumpLine(line);
  if (json.size() > size_t(kMaxPayload)) {
    // The longest prefix of the text whose JSON fits; escapes make JSON longer than the text.
    StoredLine fitted = line;
    // Binary search: a prefix of `tooLong` bytes is known not to fit, one of `fits` bytes is known
    // to, except the initial 0, which is never measured.
    size_t fits = 0, tooLong = line.x.size();
    while (tooLong - fits > 1) {
      size_t middle = characterBoundary(line.x, fits + (tooLong - fits) / 2);
      // The midpoint may fall back to `fits` inside a multi-byte character; then the last boundary
      // below `tooLong` is tried, and if that is no further on, no candidate remains.
      if (middle <= fits) middle = characterBoundary(line.x, tooLong - 1);
      if (middle <= fits) break;
      fitted.x.assign(line.x, 0, middle);
      (dumpLine(fitted).size() <= size_t(kMaxPayload) ? fits : tooLong) = middle;
    }
    // The last prefix tried may have been too long, so the text is set again from `fits`.
    fitted.x.assign(line.x, 0, fits);
    json = dumpLine(fitted);
    // Only a speaker text of that size is left to blame: better no packet than a cut one.
    if (json.size() > size_t(kMaxPayload)) return {};
  }
  return SpoolBytes(json.begin(), json.end());
}

// `s`, `e` and `x` are required. A missing or null `w` or `v` counts as absent, but one of the
// wrong type rejects the whole line.
std::optional<StoredLine> decodeStoredLine(std::span<const uint8_t> bytes) {
  nlohmann::json object =
      spooljson::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!object.is_object()) return std::nullopt;
  auto s = object.find("s"), e = object.find("e"), x = object.find("x");
  if (s == object.end() || e == object.end() || x == object.end() || !x->is_string()) {
    return std::nullopt;
  }
  StoredLine line;
  auto start = spooljson::integer(*s), end = spooljson::integer(*e);
  if (!start || !end) return std::nullopt;
  line.s = *start;
  line.e = *end;
  line.x = x->get<std::string>();
  if (auto w = object.find("w"); w != object.end() && !w->is_null()) {
    if (!w->is_string()) return std::nullopt;
    line.w = w->get<std::string>();
  }
  if (auto v = object.find("v"); v != object.end() && !v->is_null()) {
    line.v = spooljson::integer(*v);
    if (!line.v) return std::nullopt;
  }
  return line;
}

// The frame's time is the line's end; its packet is empty when the line cannot be made to fit.
SpoolFrame frame(const TranscribedLine& line, int64_t seq) {
  StoredLine stored{line.tStart, line.tEnd, line.text, line.speaker, line.voice};
  return SpoolFrame{line.channel, seq, line.tEnd, encodeStoredLine(stored)};
}

// Both times come from the JSON, not from the frame's `t`, which holds only the end.
std::optional<TranscribedLine> line(const SpoolFrame& frame) {
  auto stored = decodeStoredLine(frame.packet);
  if (!stored) return std::nullopt;
  TranscribedLine line;
  line.channel = frame.channel;
  line.tStart = stored->s;
  line.tEnd = stored->e;
  line.text = std::move(stored->x);
  line.speaker = std::move(stored->w);
  line.voice = stored->v;
  return line;
}

SpoolBytes uploadHeader(int64_t frames, const std::map<int64_t, std::string>& roles, bool text) {
  std::string head(text ? kTextMagic : kAudioMagic);
  head += " " + std::to_string(frames);
  for (const auto& [channel, role] : roles) {
    // A line break would end the header early; spaces and "=" stay as they are.
    std::string safe = role;
    std::replace_if(
        safe.begin(), safe.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    head += " " + std::to_string(channel) + "=" + safe;
  }
  head += '\n';
  return SpoolBytes(head.begin(), head.end());
}

// The header's count equals the number of records that follow, in the order given.
SpoolBytes uploadBody(const std::vector<SpoolFrame>& frames,
                      const std::map<int64_t, std::string>& roles, bool text) {
  SpoolBytes body = uploadHeader(int64_t(frames.size()), roles, text);
  for (const auto& frame : frames) {
    SpoolBytes record = encodeRecord(frame);
    body.insert(body.end(), record.begin(), record.end());
  }
  return body;
}

}  // namespace brimlow::SpoolFile
