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

struct Member {
  FieldKey key;
  Form form;
};

struct CommandShape {
  std::string_view type;
  std::initializer_list<Member> members;  // empty: every other member is ignored
};

const CommandShape kShapes[] = {
#define QV_SHAPE_MEMBER(key, form) Member{FieldKey::key, Form::form},
#define QV_SHAPE(Name, type, rate, members) CommandShape{#type, {members}},
    QV_COMMANDS(QV_SHAPE, QV_SHAPE_MEMBER)
#undef QV_SHAPE
#undef QV_SHAPE_MEMBER
};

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
      if (!is_optional(member.form)) return false;
      continue;
    }
    if (v.count > 1 || !has_form(v, member.form)) return false;
  }
  for (std::size_t k = 0; k < kFieldKeyCount; ++k)
    if (m.fields[k].count && !declared[k]) return false;
  return true;
}

// A member already checked by members_match, moved out of what was read.
template <Form F>
FormType<F> take(MessageFields& m, FieldKey key) {
  FieldValue& v = m[key];
  if constexpr (F == Form::text) {
    return std::move(v.text);
  } else if constexpr (F == Form::optional_text) {
    if (v.count == 0 || v.kind == ValueKind::null) return std::nullopt;
    return std::move(v.text);
  } else if constexpr (F == Form::optional_u8) {
    if (v.count == 0 || v.kind == ValueKind::null) return std::nullopt;
    return static_cast<std::uint8_t>(v.number);
  } else if constexpr (F == Form::boolean) {
    return v.flag;
  } else if constexpr (F == Form::json) {
    return std::move(m.signal);
  } else if constexpr (F == Form::settings) {
    return std::move(m.settings);
  } else if constexpr (F == Form::games) {
    return std::move(m.games);
  } else {
    return static_cast<FormType<F>>(v.number);
  }
}

Command build(CommandKind kind, MessageFields& m) {
  switch (kind) {
#define QV_TAKE(key, form) c.key = take<Form::form>(m, FieldKey::key);
#define QV_BUILD(Name, type, rate, members) \
  case CommandKind::type: {                 \
    cmd::Name c;                            \
    members return c;                       \
  }
    QV_COMMANDS(QV_BUILD, QV_TAKE)
#undef QV_BUILD
#undef QV_TAKE
  }
  return cmd::Capabilities{};  // not reached: every kind has its case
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
  return build(static_cast<CommandKind>(shape - std::begin(kShapes)), m);
}

}  // namespace qv::wire
