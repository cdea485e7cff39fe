// Reading the spool's JSON the way its writer meant it: a whole number may come back written as
// a float (20.0), and text that is not valid UTF-8 is replaced rather than refused.
//
//   std::optional<int64_t> n = spooljson::integer(object["s"]);
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace brimlow::spooljson {

inline std::optional<int64_t> integer(const nlohmann::json& value) {
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<int64_t>();
  if (value.is_number_unsigned()) {
    uint64_t n = value.get<uint64_t>();
    if (n > uint64_t(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return int64_t(n);
  }
  if (value.is_number_float()) {
    double d = value.get<double>();
    // 2^63 is the first double past the range; the lower bound is exact.
    if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
      return std::nullopt;
    }
    return int64_t(d);
  }
  return std::nullopt;
}

template <typename Json>
std::string dump(const Json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Parses without throwing; a document that is not JSON gives a discarded value.
inline nlohmann::json parse(std::string_view text) {
  return nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
}

}  // namespace brimlow::spooljson
