#include "wire/json_text.hpp"

#include <boost/json/value.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

#include "wire/events.hpp"

namespace qv::wire {
namespace {

// Bytes that must be escaped inside a JSON string: '"', '\' and U+0000-U+001F.
// Everything else, non-ASCII UTF-8 included, is copied as it is.
constexpr std::array<bool, 256> kNeedsEscape = [] {
  std::array<bool, 256> table{};
  for (int c = 0; c < 0x20; ++c) table[c] = true;
  table['"'] = true;
  table['\\'] = true;
  return table;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; return;
    case '\\': out += "\\\\"; return;
    case '\b': out += "\\b"; return;
    case '\t': out += "\\t"; return;
    case '\n': out += "\\n"; return;
    case '\f': out += "\\f"; return;
    case '\r': out += "\\r"; return;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char unicode[] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(unicode, sizeof unicode);
    }
  }
}

void append_double(std::string& out, double value) {
  // The reader refuses numbers outside the double range, so every double held
  // here is finite; guard anyway so the output stays valid JSON.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  char text[32];
  auto end = std::to_chars(text, text + sizeof text, value).ptr;
  std::string_view written(text, static_cast<std::size_t>(end - text));
  const std::size_t e = written.find('e');
  if (e == std::string_view::npos) {
    out += written;
    // A whole double such as 2.0 comes out of to_chars as "2"; keep it a
    // non-integer so a reader that tells integers from doubles sees what was sent.
    if (written.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes exponents as "e+21" and "e-07"; the sign '+' and leading
  // zeros add nothing to the value.
  out += written.substr(0, e + 1);
  std::string_view exponent = written.substr(e + 1);
  if (exponent.front() == '+') {
    exponent.remove_prefix(1);
  } else if (exponent.front() == '-') {
    out += '-';
    exponent.remove_prefix(1);
  }
  while (exponent.size() > 1 && exponent.front() == '0') exponent.remove_prefix(1);
  out += exponent;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  out += '"';
  const auto* data = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t run_start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!kNeedsEscape[data[i]]) continue;
    out.append(text.data() + run_start, i - run_start);
    append_escape(out, data[i]);
    run_start = i + 1;
  }
  out.append(text.data() + run_start, text.size() - run_start);
  out += '"';
}

void append_json_value(std::string& out, const boost::json::value& value) {
  switch (value.kind()) {
    case boost::json::kind::null: out += "null"; return;
    case boost::json::kind::bool_: append_bool(out, value.get_bool()); return;
    case boost::json::kind::int64: {
      char digits[21];
      auto end = std::to_chars(digits, digits + sizeof digits, value.get_int64()).ptr;
      out.append(digits, end);
      return;
    }
    case boost::json::kind::uint64: append_uint(out, value.get_uint64()); return;
    case boost::json::kind::double_: append_double(out, value.get_double()); return;
    case boost::json::kind::string: {
      const auto& s = value.get_string();
      append_json_string(out, std::string_view(s.data(), s.size()));
      return;
    }
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& element : value.get_array()) {
        if (!first) out += ',';
        first = false;
        append_json_value(out, element);
      }
      out += ']';
      return;
    }
    case boost::json::kind::object: {
      const auto& object = value.get_object();
      std::vector<const boost::json::key_value_pair*> members;
      members.reserve(object.size());
      for (const auto& member : object) members.push_back(&member);
      // std::string_view compares through char_traits<char>, which orders bytes as
      // unsigned values: exactly ascending byte order.
      std::sort(members.begin(), members.end(), [](const auto* a, const auto* b) {
        return std::string_view(a->key().data(), a->key().size()) <
               std::string_view(b->key().data(), b->key().size());
      });
      out += '{';
      bool first = true;
      for (const auto* member : members) {
        if (!first) out += ',';
        first = false;
        append_json_string(out, std::string_view(member->key().data(), member->key().size()));
        out += ':';
        append_json_value(out, member->value());
      }
      out += '}';
      return;
    }
  }
}

}  // namespace qv::wire
