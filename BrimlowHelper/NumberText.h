// Numbers typed on the command line, read strictly: the whole text must be the number, with
// no white space around it.
//
//   parseInteger("+40")  == 40      parseInteger("4 0") == nullopt
//   parseDouble("2.9")   == 2.9     parseDouble(" 2.9") == nullopt
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace brimlow {

// An optional "+" or "-" and decimal digits, within int64.
std::optional<int64_t> parseInteger(std::string_view text);

// A decimal (or hexadecimal) floating-point number, "inf" and "nan" included.
std::optional<double> parseDouble(std::string_view text);

}  // namespace brimlow
