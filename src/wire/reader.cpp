// Second stage of reading a control message: the collected members checked against
// the catalogue entry of the named command, then moved into the `Command`.
#include <algorithm>
#include <array>
#include <initializer_list>
#include <utility>

#include "wire/command.hpp"
#include "wire/message_fields.hpp"

namespace qv::wire {
namespace {

enum class Form : std::uint8_t { text, optional_text, u8, optional_u8, u16, u32, u64, boolean, json, settings, games };

struct Member {
  FieldKey key;
  Form form;
  bool required;
};

struct CommandShape {
  std::string_view type;
  std::initializer_list<Member> members;  // empty: every other member is ignored
};

using K = FieldKey;
using F = Form;

// The catalogue, in the order of the `Command` alternatives.
const CommandShape kShapes[] = {
    {"capabilities", {}},
    {"presence", {{K::visitor, F::text, true}}},
    {"activity", {{K::game, F::optional_text, false}, {K::mode, F::text, true}, {K::mission, F::optional_text, false}}},
    {"chat", {{K::text, F::text, true}}},
    {"mission_chat", {{K::name, F::text, true}, {K::text, F::text, true}}},
    {"quick_queue", {{K::visitor, F::text, true}, {K::name, F::text, true}, {K::games, F::games, true}}},
    {"transport", {{K::received, F::u32, true}, {K::replay, F::boolean, true}, {K::probe, F::u32, true}}},
    {"voice_config", {}},
    {"voice", {{K::to, F::u16, true}, {K::signal, F::json, true}}},
    {"resume",
     {{K::room, F::text, true}, {K::peer, F::u16, true}, {K::token, F::text, true}, {K::match_id, F::optional_text, false}}},
    {"create",
     {{K::room, F::optional_text, false},
      {K::protocol, F::u8, true},
      {K::game, F::text, true},
      {K::engine, F::text, true},
      {K::data, F::text, true},
      {K::name, F::text, true},
      {K::settings, F::settings, true},
      {K::side, F::optional_u8, false},
      {K::color, F::optional_u8, false}}},
    {"join",
     {{K::protocol, F::u8, true},
      {K::room, F::text, true},
      {K::game, F::text, true},
      {K::engine, F::text, true},
      {K::data, F::text, true},
      {K::name, F::text, true},
      {K::side, F::optional_u8, false},
      {K::color, F::optional_u8, false}}},
    {"configure", {{K::settings, F::settings, true}}},
    {"player", {{K::side, F::u8, true}, {K::color, F::u8, true}}},
    {"ready", {{K::ready, F::boolean, true}, {K::map_hash, F::text, true}}},
    {"lookup", {{K::room, F::text, true}}},
    {"list", {{K::protocol, F::u8, true}, {K::game, F::text, true}, {K::engine, F::text, true}, {K::data, F::text, true}}},
    {"status", {}},
    {"publish", {{K::is_public, F::boolean, true}, {K::capacity, F::u64, true}}},
    {"rename", {{K::name, F::text, true}}},
    {"start", {}},
    {"leave", {}},
    {"end", {}},
};
static_assert(std::size(kShapes) == std::variant_size_v<Command>);

bool fits(const FieldValue& v, std::uint64_t max) { return v.kind == ValueKind::digits && v.number <= max; }

// A given member has the form its command declares. `null` is taken only where the
// member is optional (it then means "not given") and for "signal".
bool has_form(const FieldValue& v, Form form) {
  switch (form) {
    case Form::text: return v.kind == ValueKind::string;
    case Form::optional_text: return v.kind == ValueKind::string || v.kind == ValueKind::null;
    case Form::u8: return fits(v, 0xFF);
    case Form::optional_u8: return fits(v, 0xFF) || v.kind == ValueKind::null;
    case Form::u16: return fits(v, 0xFFFF);
    case Form::u32: return fits(v, 0xFFFFFFFFu);
    case Form::u64: return v.kind == ValueKind::digits;
    case Form::boolean: return v.kind == ValueKind::boolean;
    case Form::json: return v.kind == ValueKind::json;
    case Form::settings:
    case Form::games: return v.kind == ValueKind::record && v.record_ok;
  }
  return false;
}

bool members_match(const MessageFields& m, const CommandShape& shape) {
  if (m.unknown_key) return false;
  std::array<bool, kFieldKeyCount> declared{};
  for (const Member& member : shape.members) {
    const FieldValue& v = m.fields[static_cast<std::size_t>(member.key)];
    declared[static_cast<std::size_t>(member.key)] = true;
    if (v.count == 0) {
      if (member.required) return false;
      continue;
    }
    if (v.count > 1 || !has_form(v, member.form)) return false;
  }
  for (std::size_t k = 0; k < kFieldKeyCount; ++k)
    if (m.fields[k].count && !declared[k]) return false;
  return true;
}

// Accessors for members already checked by members_match.
struct Take {
  MessageFields& m;

  std::string text(K key) { return std::move(m[key].text); }
  std::optional<std::string> optional_text(K key) {
    const FieldValue& v = m[key];
    if (v.count == 0 || v.kind == ValueKind::null) return std::nullopt;
    return std::move(m[key].text);
  }
  template <class T>
  T number(K key) {
    return static_cast<T>(m[key].number);
  }
  std::optional<std::uint8_t> optional_u8(K key) {
    const FieldValue& v = m[key];
    if (v.count == 0 || v.kind == ValueKind::null) return std::nullopt;
    return static_cast<std::uint8_t>(v.number);
  }
  bool flag(K key) { return m[key].flag; }
};

Command build(std::size_t index, MessageFields& m) {
  Take t{m};
  switch (index) {
    case 0: return cmd::Capabilities{};
    case 1: return cmd::Presence{t.text(K::visitor)};
    case 2: return cmd::Activity{t.optional_text(K::game), t.text(K::mode), t.optional_text(K::mission)};
    case 3: return cmd::Chat{t.text(K::text)};
    case 4: return cmd::MissionChat{t.text(K::name), t.text(K::text)};
    case 5: return cmd::QuickQueue{t.text(K::visitor), t.text(K::name), std::move(m.games)};
    case 6: return cmd::Transport{t.number<std::uint32_t>(K::received), t.flag(K::replay), t.number<std::uint32_t>(K::probe)};
    case 7: return cmd::VoiceConfig{};
    case 8: return cmd::Voice{t.number<std::uint16_t>(K::to), std::move(m.signal)};
    case 9:
      return cmd::Resume{t.text(K::room), t.number<std::uint16_t>(K::peer), t.text(K::token), t.optional_text(K::match_id)};
    case 10: {
      cmd::Create c;
      c.room = t.optional_text(K::room);
      c.protocol = t.number<std::uint8_t>(K::protocol);
      c.game = t.text(K::game);
      c.engine = t.text(K::engine);
      c.data = t.text(K::data);
      c.name = t.text(K::name);
      c.settings = std::move(m.settings);
      c.side = t.optional_u8(K::side);
      c.color = t.optional_u8(K::color);
      return c;
    }
    case 11: {
      cmd::Join c;
      c.protocol = t.number<std::uint8_t>(K::protocol);
      c.room = t.text(K::room);
      c.game = t.text(K::game);
      c.engine = t.text(K::engine);
      c.data = t.text(K::data);
      c.name = t.text(K::name);
      c.side = t.optional_u8(K::side);
      c.color = t.optional_u8(K::color);
      return c;
    }
    case 12: return cmd::Configure{std::move(m.settings)};
    case 13: return cmd::Player{t.number<std::uint8_t>(K::side), t.number<std::uint8_t>(K::color)};
    case 14: return cmd::Ready{t.flag(K::ready), t.text(K::map_hash)};
    case 15: return cmd::Lookup{t.text(K::room)};
    case 16: return cmd::List{t.number<std::uint8_t>(K::protocol), t.text(K::game), t.text(K::engine), t.text(K::data)};
    case 17: return cmd::Status{};
    case 18: return cmd::Publish{t.flag(K::is_public), t.number<std::uint64_t>(K::capacity)};
    case 19: return cmd::Rename{t.text(K::name)};
    case 20: return cmd::Start{};
    case 21: return cmd::Leave{};
    default: return cmd::End{};
  }
}

}  // namespace

std::optional<Command> read_command(std::string_view text) {
  MessageFields m;
  if (!read_message_fields(text, m)) return std::nullopt;
  if (m.type_count != 1 || !m.type_is_string) return std::nullopt;
  const auto* shape = std::find_if(std::begin(kShapes), std::end(kShapes),
                                   [&](const CommandShape& s) { return s.type == m.type; });
  if (shape == std::end(kShapes)) return std::nullopt;
  // Commands without fields ignore whatever else the message carries.
  if (shape->members.size() != 0 && !members_match(m, *shape)) return std::nullopt;
  return build(static_cast<std::size_t>(shape - std::begin(kShapes)), m);
}

}  // namespace qv::wire
