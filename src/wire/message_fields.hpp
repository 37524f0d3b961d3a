#pragma once
// First stage of reading a control message: the JSON text parsed into the members
// that any command may carry, before the command type is known. "type" may come
// last, so members are collected by key and matched against the command's
// catalogue only once the whole object has been read.
#include <boost/json/value.hpp>

#include <array>
#include <cstddef>
#include <iterator>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "wire/records.hpp"

namespace qv::wire {

// Every member key used by a command with fields: its name in the structs of
// wire::cmd, then its text on the wire.
#define QV_FIELD_KEYS(K)                                                                                  \
  K(visitor, "visitor") K(game, "game") K(mode, "mode") K(mission, "mission") K(text, "text")             \
  K(name, "name") K(games, "games") K(received, "received") K(replay, "replay") K(probe, "probe")         \
  K(to, "to") K(signal, "signal") K(room, "room") K(peer, "peer") K(token, "token")                       \
  K(match_id, "match_id") K(protocol, "protocol") K(engine, "engine") K(data, "data")                     \
  K(settings, "settings") K(side, "side") K(color, "color") K(ready, "ready") K(map_hash, "map_hash")     \
  K(is_public, "public") K(capacity, "capacity")

enum class FieldKey : std::uint8_t {
#define QV_FIELD_KEY(name, text) name,
  QV_FIELD_KEYS(QV_FIELD_KEY)
#undef QV_FIELD_KEY
};
inline constexpr std::string_view kFieldKeyText[] = {
#define QV_FIELD_KEY_TEXT(name, text) text,
    QV_FIELD_KEYS(QV_FIELD_KEY_TEXT)
#undef QV_FIELD_KEY_TEXT
};
inline constexpr std::size_t kFieldKeyCount = std::size(kFieldKeyText);

// What kind of JSON value a member carried.
enum class ValueKind : std::uint8_t {
  null,
  boolean,
  string,
  digits,        // an integer written with digits only that fits 64 bits
  other_number,  // signed, fractional, exponent or too large
  object,
  array,
  record,        // "settings" or "games", read as their records (see record_ok)
  json,          // "signal", kept as a tree
};

struct FieldValue {
  std::uint8_t count = 0;  // how often the key appeared
  ValueKind kind = ValueKind::null;
  bool flag = false;        // boolean value
  bool record_ok = false;   // record: read without a fault
  std::uint64_t number = 0; // digits value
  std::string text;         // string value
};

struct MessageFields {
  // "type": how often it appeared and whether the (last) value was a string.
  std::uint8_t type_count = 0;
  bool type_is_string = false;
  std::string type;
  // Any member whose key no command uses.
  bool unknown_key = false;
  std::array<FieldValue, kFieldKeyCount> fields;
  // The records behind the "settings", "games" and "signal" members.
  Settings settings;
  std::vector<QuickGame> games;
  boost::json::value signal;

  FieldValue& operator[](FieldKey key) { return fields[static_cast<std::size_t>(key)]; }
};

// Deepest nesting of arrays and objects, the message object counting as the first.
inline constexpr std::size_t kMaxNesting = 127;

// Parses `text` as exactly one JSON object (RFC 8259, whitespace around it only,
// nesting at most kMaxNesting) into `out`. False on any JSON fault or when the
// value is not an object; form rules of the commands are checked afterwards.
bool read_message_fields(std::string_view text, MessageFields& out);

}  // namespace qv::wire
