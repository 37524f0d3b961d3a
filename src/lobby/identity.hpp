#pragma once
// Text rules shared by every command that names a game build or a commander:
// the compatibility identity (protocol, game, engine, data), commander names and
// their case-insensitive clash, and the small character classes behind them.
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qv::lobby {

// "td", "ra" or "ts", byte for byte.
bool is_game_code(std::string_view game);

// Exactly `length` characters of 0-9 and a-f (lower case only).
bool is_lower_hex(std::string_view text, std::size_t length);

// Exactly `length` characters of 0-9, a-f and A-F.
bool is_any_case_hex(std::string_view text, std::size_t length);

// A code point below 0x20 or in 0x7F-0x9F (the C0 and C1 control ranges).
bool has_control_character(std::string_view utf8);

// Empty, or nothing but Unicode white space.
bool is_blank(std::string_view utf8);

// Number of Unicode scalar values (the text is valid UTF-8, as the reader ensures).
std::size_t character_count(std::string_view utf8);

// A commander name for `game`: at most 24 bytes, not blank, no control character,
// and for "td" and "ra" (whose engines draw names in an 8-bit font) at most 11
// ASCII bytes.
bool commander_name_valid(std::string_view game, std::string_view name);

// protocol 1, a known game, 64-digit engine and data ids, and a valid name.
bool identity_valid(std::uint8_t protocol, std::string_view game, std::string_view engine,
                    std::string_view data, std::string_view name);

// Two names clash when they are equal after folding A-Z to a-z; other bytes compare
// as they are, so "Zoë" and "ZOË" do not clash but "Zoe" and "ZOE" do.
bool names_clash(std::string_view a, std::string_view b);

}  // namespace qv::lobby
