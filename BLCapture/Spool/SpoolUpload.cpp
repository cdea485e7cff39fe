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
  int64_t want = std::min(range.length - done_, SpoolUpload::chunkSize);
  std::optional<SpoolBytes> chunk =
      upload_.read ? upload_.read(range.offset + done_, want) : std::nullopt;
  if (!chunk || int64_t(chunk->size()) != want) throw SpoolReadError();
  done_ += want;
  if (done_ == range.length) {
    ++piece_;
    done_ = 0;
  }
  return chunk;
}

}  // namespace brimlow
