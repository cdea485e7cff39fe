/*
 * Builds the piece list of an upload and plays it back as a stream. While records are added,
 * neighbouring ranges fuse into one piece and each record's header is folded into a digest for the
 * chunk it starts in. The iterator later cuts each range at the same chunk boundaries, so the
 * offsets it asks for are the keys the digests were stored under. Records have to be added in
 * stream order.
 */
#include "BLCapture/Spool/SpoolUpload.h"

#include <algorithm>

#include "BLCapture/Spool/SpoolFile.h"

namespace brimlow {

void SpoolUpload::addFileRange(int64_t offset, int64_t size) {
  if (!pieces.empty()) {
    if (auto* last = std::get_if<FilePiece>(&pieces.back())) {
      if (last->offset + last->length == offset) {
        last->length += size;
        return;
      }
    }
  }
  pieces.emplace_back(std::in_place_type<FilePiece>, offset, size);
}

void SpoolUpload::addRecord(int64_t offset, const SpoolFile::RecordHeader& header,
                            SpoolRecordChecks& checks) {
  addFileRange(offset, SpoolFile::kHeaderSize + header.length);
  // Chunks are counted from the start of the piece the record joined.
  int64_t start = std::get<FilePiece>(pieces.back()).offset;
  // With a piece starting at 100, a record at 262300 belongs to the chunk at 262244 (100 +
  // 262144).
  checks.add(start + (offset - start) / kChunkSize * kChunkSize, offset, header);
}

uint64_t SpoolRecordChecks::mix(uint64_t digest, const SpoolFile::RecordHeader& header) {
  for (int64_t value : {header.channel, header.seq, header.t, header.length}) {
    digest ^= uint64_t(value) + 0x9E3779B97F4A7C15ull + (digest << 6) + (digest >> 2);
  }
  return digest;
}

void SpoolRecordChecks::add(int64_t chunk, int64_t offset, const SpoolFile::RecordHeader& header) {
  // Only the first record added sets `firstRecord`; later ones find the entry and just extend its
  // digest.
  auto [entry, fresh] = chunks_.emplace(chunk, Chunk{offset, 0});
  entry->second.digest = mix(entry->second.digest, header);
}

std::optional<SpoolBytes> SpoolRecordChecks::read(int64_t offset, int64_t count, int64_t end,
                                                  const Read& read) const {
  auto found = chunks_.find(offset);
  // A header may begin on the chunk's last byte, so up to kHeaderSize - 1 further bytes are needed
  // to read it.
  int64_t extra = std::clamp<int64_t>(end - offset - count, 0, SpoolFile::kHeaderSize - 1);
  // No record starts in this chunk, as in the middle of a long payload, so only the byte count is
  // checked.
  if (found == chunks_.end()) extra = 0;
  std::optional<SpoolBytes> bytes = read(offset, count + extra);
  if (!bytes || int64_t(bytes->size()) != count + extra) return std::nullopt;
  if (found != chunks_.end()) {
    uint64_t digest = 0;
    int64_t at = found->second.firstRecord;
    while (at < offset + count) {
      if (at + SpoolFile::kHeaderSize > offset + count + extra) return std::nullopt;
      auto header =
          SpoolFile::readHeader(std::span<const uint8_t>(*bytes).subspan(size_t(at - offset)));
      digest = mix(digest, header);
      at += SpoolFile::kHeaderSize + header.length;
    }
    if (digest != found->second.digest) return std::nullopt;
  }
  bytes->resize(size_t(count));
  return bytes;
}

std::optional<SpoolBytes> SpoolUploadIterator::next() {
  if (!started_) {
    started_ = true;
    return upload_.head;
  }
  if (piece_ >= upload_.pieces.size()) return std::nullopt;
  const SpoolUpload::Piece& piece = upload_.pieces[piece_];
  if (const auto* frame = std::get_if<SpoolFrame>(&piece)) {
    ++piece_;
    return SpoolFile::encodeRecord(*frame);
  }
  const auto& range = std::get<SpoolUpload::FilePiece>(piece);
  int64_t want = std::min(range.length - done_, SpoolUpload::kChunkSize);
  std::optional<SpoolBytes> chunk =
      upload_.read ? upload_.read(range.offset + done_, want) : std::nullopt;
  if (!chunk || int64_t(chunk->size()) != want) throw SpoolReadError();
  // Moves only after a good read, which is what makes a retry after the throw possible.
  done_ += want;
  if (done_ == range.length) {
    ++piece_;
    done_ = 0;
  }
  return chunk;
}

}  // namespace brimlow
