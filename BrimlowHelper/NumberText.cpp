/*
 * Parses numbers by refusing beforehand what the library calls would let through, then requiring
 * that they consume the whole text.
 */
#include "BrimlowHelper/NumberText.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <string>

namespace brimlow {

std::optional<int64_t> parseInteger(std::string_view text) {
  std::string_view digits = text;
  bool negative = !digits.empty() && digits.front() == '-';
  if (negative || (!digits.empty() && digits.front() == '+')) digits.remove_prefix(1);
  bool allDigits =
      std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
  // The digit check also refuses "+-4", which from_chars would read as -4 once the plus is gone.
  if (digits.empty() || !allDigits) return std::nullopt;
  // from_chars takes a minus but no plus; keeping the minus lets the lowest int64 parse without
  // overflow.
  std::string_view number = negative ? text : digits;
  int64_t value = 0;
  auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), value);
  if (error != std::errc() || end != number.data() + number.size()) return std::nullopt;
  return value;
}

std::optional<double> parseDouble(std::string_view text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text.front()))) return std::nullopt;
  // strtod needs a terminating null, which a string_view need not have.
  std::string terminated(text);
  char* end = nullptr;
  double value = std::strtod(terminated.c_str(), &end);
  if (end != terminated.c_str() + terminated.size()) return std::nullopt;
  return value;
}

}  // namespace brimlow
