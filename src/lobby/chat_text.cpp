#include "lobby/chat_text.hpp"

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

#include <cstdint>

namespace qv::lobby {

namespace {

struct Scalar {
  char32_t value = 0;
  std::size_t length = 0;  // bytes; 0 when the bytes are not valid UTF-8
};

// Decodes the scalar value starting at `at`, refusing overlong forms, surrogates
// and values above U+10FFFF, so a character count can never be fooled.
Scalar decode(std::string_view s, std::size_t at) {
  const Utf8Scalar c = decode_utf8(s, at);
  return {c.value, c.length};
}

// Unicode White_Space: what a person sees as blank, not only the ASCII space.
bool is_white_space(char32_t c) { return qv::is_unicode_space(c); }

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

char ascii_upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool ends_with_ignoring_case(std::string_view s, std::string_view upper_suffix) {
  if (s.size() < upper_suffix.size()) return false;
  const auto tail = s.substr(s.size() - upper_suffix.size());
  for (std::size_t i = 0; i < tail.size(); ++i)
    if (ascii_upper(tail[i]) != upper_suffix[i]) return false;
  return true;
}

}  // namespace

std::optional<std::string_view> chat_text(std::string_view text) {
  // One pass finds the first and last non-blank characters; a second checks what
  // lies between them.
  std::size_t first = text.size();
  std::size_t end = 0;
  for (std::size_t at = 0; at < text.size();) {
    const Scalar c = decode(text, at);
    if (c.length == 0) return std::nullopt;
    if (!is_white_space(c.value)) {
      if (first == text.size()) first = at;
      end = at + c.length;
    }
    at += c.length;
  }
  if (first >= end) return std::nullopt;  // empty or blank
  const std::string_view trimmed = text.substr(first, end - first);
  if (trimmed.size() > kChatMaxBytes) return std::nullopt;

  std::size_t chars = 0;
  for (std::size_t at = 0; at < trimmed.size();) {
    const Scalar c = decode(trimmed, at);
    if (is_control(c.value) || ++chars > kChatMaxChars) return std::nullopt;
    at += c.length;
  }
  return trimmed;
}

bool mission_chat_name_valid(std::string_view name) {
  if (name.size() > kMissionChatNameMaxBytes) return false;
  bool visible = false;
  for (std::size_t at = 0; at < name.size();) {
    const Scalar c = decode(name, at);
    if (c.length == 0 || is_control(c.value)) return false;
    if (!is_white_space(c.value)) visible = true;
    at += c.length;
  }
  return visible;
}

std::string_view mission_stem(std::string_view mission) {
  while (ends_with_ignoring_case(mission, ".INI")) mission.remove_suffix(4);
  while (ends_with_ignoring_case(mission, ".MAP")) mission.remove_suffix(4);
  return mission;
}

std::string mission_key(std::string_view mission) {
  std::string key(mission_stem(mission));
  for (char& c : key) c = ascii_upper(c);
  return key;
}

bool same_mission(std::string_view a, std::string_view b) {
  a = mission_stem(a);
  b = mission_stem(b);
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  return true;
}

}  // namespace qv::lobby
