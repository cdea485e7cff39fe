/*
 * Decodes UTF-8 into code points with ICU, tests or edits them one by one, and encodes the result
 * again. The pair scalars() and utf8() carries most helpers, while characterCount() works on ICU's
 * own string so that it can use a break iterator. The helpers share no state, so they can be
 * called in any order.
 */
#include "BLCapture/Transcription/SpeechText.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <charconv>
#include <memory>

namespace brimlow::SpeechText {
namespace {

bool isSpace(char32_t c) {
  return u_isUWhiteSpace(static_cast<UChar32>(c));
}

std::u32string_view trim(std::u32string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

bool isClosing(char32_t c) {
  return c == U'"' || c == U'\'' || c == U'\u201D' || c == U'\u2019' || c == U')' || c == U']';
}

bool isSentenceEnd(char32_t c) {
  return c == U'.' || c == U'?' || c == U'!' || c == U'\u2026';
}

}  // namespace

std::string trimmed(std::string_view text) {
  // trim() returns a view into this string, so it needs a name that outlives the view.
  std::u32string decoded = scalars(text);
  return utf8(trim(decoded));
}

std::string oneLine(std::string_view text) {
  std::u32string decoded = scalars(text);
  std::replace(decoded.begin(), decoded.end(), U'\n', U' ');
  return utf8(trim(decoded));
}

bool hasLetterOrNumber(std::string_view text) {
  for (char32_t c : scalars(text)) {
    if (U_GET_GC_MASK(static_cast<UChar32>(c)) & (U_GC_L_MASK | U_GC_N_MASK)) return true;
  }
  return false;
}

std::vector<std::string> words(std::string_view text) {
  std::vector<std::string> pieces;
  std::u32string current;
  for (char32_t c : scalars(text)) {
    // A run of spaces flushes once: after the first space `current` is empty, so the rest of the
    // run adds nothing.
    if (isSpace(c)) {
      if (!current.empty()) pieces.push_back(utf8(current));
      current.clear();
    } else {
      current.push_back(c);
    }
  }
  if (!current.empty()) pieces.push_back(utf8(current));
  return pieces;
}

// An "e" followed by a combining accent counts as 1 here but as 2 code points, which is what the
// fallback without a break iterator returns.
int64_t characterCount(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::BreakIterator> it(
      icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
  if (U_FAILURE(status)) return u.countChar32();
  it->setText(u);
  int64_t count = 0;
  it->first();
  while (it->next() != icu::BreakIterator::DONE) ++count;
  return count;
}

// For `done.")` the loop drops `)` and `"` and then finds the full stop. Text made only of closing
// marks ends up empty and gives false.
bool endsSentence(std::string_view text) {
  std::u32string decoded = scalars(text);
  std::u32string_view s = decoded;
  while (!s.empty() && isClosing(s.back())) s.remove_suffix(1);
  return !s.empty() && isSentenceEnd(s.back());
}

std::string shortestDecimal(double value) {
  char text[64];
  auto [end, error] = std::to_chars(text, text + sizeof text, value);
  if (error != std::errc()) return "0.0";
  std::string s(text, end);
  // "3" holds none of these characters and becomes "3.0", while "1e+22", "inf" and "nan" pass
  // unchanged.
  if (s.find_first_of(".einf") == std::string::npos) s += ".0";
  return s;
}

std::u32string scalars(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  std::u32string decoded;
  decoded.reserve(static_cast<size_t>(u.length()));
  // The index counts UTF-16 units, so moveIndex32 steps by two over a surrogate pair and the pair
  // yields one element.
  for (int32_t i = 0; i < u.length(); i = u.moveIndex32(i, 1)) {
    decoded.push_back(static_cast<char32_t>(u.char32At(i)));
  }
  return decoded;
}

std::string utf8(std::u32string_view scalars) {
  icu::UnicodeString u;
  for (char32_t c : scalars) u.append(static_cast<UChar32>(c));
  std::string encoded;
  u.toUTF8String(encoded);
  return encoded;
}

}  // namespace brimlow::SpeechText
