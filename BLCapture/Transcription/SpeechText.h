// Text helpers for analyzer results, by Unicode properties: trimming white space and line
// breaks, letters and numbers, counting user-perceived characters, sentence ends.
//
//   SpeechText::trimmed(" hi\n")                 == "hi"
//   SpeechText::oneLine("a\nb")                   == "a b"
//   SpeechText::hasLetterOrNumber(".")            == false
//   SpeechText::characterCount("héllo")           == 5
//   SpeechText::endsSentence("done.\")")          == true
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace brimlow::SpeechText {

// Without leading and trailing white space and line breaks.
std::string trimmed(std::string_view text);
// Line feeds become spaces, then trimmed.
std::string oneLine(std::string_view text);
bool hasLetterOrNumber(std::string_view text);
// The pieces between runs of white space, empty pieces dropped.
std::vector<std::string> words(std::string_view text);
// Grapheme clusters in `text`.
int64_t characterCount(std::string_view text);
// Ends with one of . ? ! … followed by any closing quotes, parentheses or brackets.
bool endsSentence(std::string_view text);
// Unicode scalar values of UTF-8 text (invalid bytes read as U+FFFD), and back.
std::u32string scalars(std::string_view text);
std::string utf8(std::u32string_view scalars);
// Shortest text that reads back as the same double; whole numbers keep ".0".
std::string shortestDecimal(double value);

}  // namespace brimlow::SpeechText
