/*
 * Identity fields and commander names are validated here before commands carry them further. Every
 * text check walks the string one code point at a time through the same decoder, so the control,
 * blank and count checks all agree on where each character starts. Case folding is ASCII-only and
 * serves both the any-case hex check and the name clash.
 */
#include "lobby/identity.hpp"

#include "base/unicode_space.hpp"

namespace qv::lobby {

namespace {

constexpr std::uint8_t kProtocol = 1;
constexpr std::size_t kIdDigits = 64;
constexpr std::size_t kMaxNameBytes = 24;
constexpr std::size_t kMaxClassicNameBytes = 11;

bool is_lower_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Decodes the code point starting at `i` and advances `i` past it. The reader only
// hands over valid UTF-8; a stray byte is taken as one code point of its own value
// so that nothing here can run past the end.
char32_t next_code_point(std::string_view s, std::size_t& i) {
  auto b = static_cast<unsigned char>(s[i]);
  // The lead byte gives the number of continuation bytes: 0xF0 and up has 3, 0xE0 and up has 2,
  // and 0xC0 and up has 1.
  std::size_t extra = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : b >= 0xC0 ? 1 : 0;
  // A lone continuation byte, or a sequence cut off by the end of the text, is consumed as one
  // byte.
  if (extra == 0 || i + extra >= s.size()) {
    ++i;
    return b;
  }
  // For "é" (C3 A9), extra is 1, so the mask keeps 0x03 and the loop yields (0x03 << 6) | 0x29 =
  // 0xE9.
  char32_t cp = b & (0x3F >> extra);
  for (std::size_t k = 1; k <= extra; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += extra + 1;
  return cp;
}

bool is_white_space(char32_t c) { return qv::is_unicode_space(c); }

}  // namespace

bool is_game_code(std::string_view game) { return game == "td" || game == "ra" || game == "ts"; }

bool is_lower_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!is_lower_hex_digit(c)) return false;
  return true;
}

bool is_any_case_hex(std::string_view text, std::size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!is_lower_hex_digit(fold_ascii(c))) return false;
  return true;
}

bool has_control_character(std::string_view utf8) {
  for (std::size_t i = 0; i < utf8.size();) {
    char32_t c = next_code_point(utf8, i);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

bool is_blank(std::string_view utf8) {
  // An empty text never enters the loop and counts as blank.
  for (std::size_t i = 0; i < utf8.size();)
    if (!is_white_space(next_code_point(utf8, i))) return false;
  return true;
}

std::size_t character_count(std::string_view utf8) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < utf8.size(); ++n) next_code_point(utf8, i);
  return n;
}

bool commander_name_valid(std::string_view game, std::string_view name) {
  // The 24-byte limit applies to every game and counts bytes, not characters.
  if (name.size() > kMaxNameBytes || is_blank(name) || has_control_character(name)) return false;
  if (game == "td" || game == "ra") {
    // For "td" and "ra" only ASCII passes, so 11 bytes are 11 characters: "Zoë" (4 bytes) passes
    // for "ts" but fails here.
    if (name.size() > kMaxClassicNameBytes) return false;
    for (char c : name)
      if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool identity_valid(std::uint8_t protocol, std::string_view game, std::string_view engine,
                    std::string_view data, std::string_view name) {
  return protocol == kProtocol && is_game_code(game) && is_lower_hex(engine, kIdDigits) &&
         is_lower_hex(data, kIdDigits) && commander_name_valid(game, name);
}

bool names_clash(std::string_view a, std::string_view b) {
  // Folding keeps the length, so texts of different byte lengths never clash.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (fold_ascii(a[i]) != fold_ascii(b[i])) return false;
  return true;
}

}  // namespace qv::lobby
