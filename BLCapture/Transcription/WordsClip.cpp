/*
 * Bounds and filters text that is still changing while someone speaks. WordsSoFar holds the latest
 * unsettled result and cuts out the part spoken from a given position, passing it through
 * clipWords(). WordsGather holds one pending text between offer() and take() and remembers the
 * last one sent.
 */
#include "BLCapture/Transcription/WordsClip.h"

#include "BLCapture/Transcription/SpeechText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>

namespace brimlow {
namespace {

bool isTrimmed(UChar32 c) {
  // Other control characters are not trimmed; line feeds have already become spaces in
  // clipWords().
  return c == 0x09 || u_charType(c) == U_SPACE_SEPARATOR;
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && isTrimmed(static_cast<UChar32>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && isTrimmed(static_cast<UChar32>(s.back()))) s.remove_suffix(1);
  return s;
}

// Byte offset where grapheme cluster `clusters` begins, or nullopt past the end.
std::optional<std::string> fromCharacter(const std::string& text, int64_t clusters) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(text);
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return std::nullopt;
  it->setText(u);
  // Boundaries are UTF-16 indexes. For "e", a combining accent and "a", one cluster leads to index
  // 2 and the tail "a". A count equal to the length gives an empty tail, a larger one nullopt.
  int32_t at = it->first();
  for (int64_t i = 0; i < clusters; ++i) {
    at = it->next();
    if (at == icu::BreakIterator::DONE) return std::nullopt;
  }
  std::string tail;
  u.tempSubString(at).toUTF8String(tail);
  return tail;
}

}  // namespace

std::string clipWords(const std::string& text) {
  std::u32string scalars = SpeechText::scalars(text);
  std::replace(scalars.begin(), scalars.end(), U'\n', U' ');
  std::u32string_view clipped = trim(scalars);
  if (clipped.size() > kClipScalars) {
    // The cut can land on a space, hence the second trim. Of 700 scalars the first 100 go, so the
    // newest words survive.
    clipped = trim(clipped.substr(clipped.size() - kClipScalars));
  }
  return SpeechText::utf8(clipped);
}

void WordsSoFar::update(const std::string& text, bool final,
                        std::optional<std::vector<Start>> newStarts,
                        std::optional<int64_t> newBegins) {
  if (final) {
    unsettled.clear();
    starts.reset();
    begins.reset();
    return;
  }
  unsettled = text;
  starts = std::move(newStarts);
  begins = newBegins;
}

std::string WordsSoFar::text(int64_t position, bool settled) const {
  if (unsettled.empty()) return "";
  // With fewer than two timed words there is nothing to cut by, so it is the whole text or
  // nothing.
  if (!starts || starts->size() < 2) return settled ? clipWords(unsettled) : "";
  auto before = std::count_if(starts->begin(), starts->end(),
                              [&](const Start& s) { return s.at < position; });
  // With words at 0, 8000 and 16000 and position 8000, one word lies before and the text starts at
  // the second. More than two earlier words give an empty result.
  if (before > 2) return "";
  auto first = std::find_if(starts->begin(), starts->end(),
                            [&](const Start& s) { return s.at >= position; });
  if (first == starts->end() || first->offset < 0) return "";
  std::optional<std::string> tail = fromCharacter(unsettled, first->offset);
  return tail ? clipWords(*tail) : "";
}

bool WordsGather::offer(std::string text) {
  // Later offers replace the pending text and return false, so a burst needs one flush.
  bool wasIdle = !newest.has_value();
  newest = std::move(text);
  return wasIdle;
}

std::optional<std::string> WordsGather::take(
    bool allowed, const std::function<std::string(const std::string&)>& toSend) {
  if (!newest) return std::nullopt;
  std::string taken = std::move(*newest);
  // The slot is emptied on every path, even when sending is not allowed, so the next offer() asks
  // for a flush again.
  newest.reset();
  if (taken.empty()) {
    // Forgetting the last text lets the same words be sent again after a gap.
    sent.clear();
    return std::nullopt;
  }
  if (!allowed) return std::nullopt;
  std::string t = toSend(taken);
  if (t.empty() || t == sent) return std::nullopt;
  sent = t;
  return t;
}

}  // namespace brimlow
