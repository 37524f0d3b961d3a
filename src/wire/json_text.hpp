#pragma once
// Low-level pieces of the relay's compact JSON text: numbers, booleans and whole
// JSON trees with their object members in ascending byte order of their keys.
// Strings go through `append_json_string` (events.hpp).
#include <boost/json/fwd.hpp>

#include <charconv>
#include <cstdint>
#include <string>
#include <string_view>

namespace qv::wire {

inline void append_uint(std::string& out, std::uint64_t value) {
  char digits[20];
  auto end = std::to_chars(digits, digits + sizeof digits, value).ptr;
  out.append(digits, end);
}

inline void append_bool(std::string& out, bool value) {
  out += value ? std::string_view("true") : std::string_view("false");
}

// Writes a parsed tree back out: objects with their members sorted by key, signed
// integers with their sign, doubles in the shortest text that reads back to the
// same double (kept as a non-integer, so "1.0" stays "1.0" rather than "1").
void append_json_value(std::string& out, const boost::json::value& value);

}  // namespace qv::wire
