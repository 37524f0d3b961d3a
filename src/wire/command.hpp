#pragma once
// The 23 control messages a browser may send, as plain values. The reader checks
// form and width only; every value rule belongs to the handler.
#include <boost/json/value.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/records.hpp"

namespace qv::wire {

// The catalogue, one row per command, in catalogue order:
//
//   X(Alternative, type, rate, members)
//
// `type` is the wire name (and, in lobby/, the stem of the handler's name,
// handle_<type>); `rate` is the window the command counts against; `members` are
// M(key, form) in declaration order, the key being a FieldKey and the member's name
// in the struct. Members of an optional_ form may be absent; all others are
// required. Everything else that lists the commands (the `Command` alternatives and
// their structs, the reader's shapes and builders, the rate classes, the metric
// labels, the dispatcher's handlers) is made from these rows, so reordering or
// adding a row cannot leave any of them out of step.
#define QV_COMMANDS(X, M)                                                                              \
  X(Capabilities, capabilities, ordinary, )                                                            \
  X(Presence, presence, ordinary, M(visitor, text))                                                    \
  X(Activity, activity, ordinary, M(game, optional_text) M(mode, text) M(mission, optional_text))      \
  X(Chat, chat, ordinary, M(text, text))                                                               \
  X(MissionChat, mission_chat, ordinary, M(name, text) M(text, text))                                  \
  X(QuickQueue, quick_queue, ordinary, M(visitor, text) M(name, text) M(games, games))                 \
  X(Transport, transport, ordinary, M(received, u32) M(replay, boolean) M(probe, u32))                 \
  X(VoiceConfig, voice_config, voice_config, )                                                         \
  X(Voice, voice, voice, M(to, u16) M(signal, json))                                                   \
  X(Resume, resume, ordinary, M(room, text) M(peer, u16) M(token, text) M(match_id, optional_text))    \
  X(Create, create, ordinary,                                                                          \
    M(room, optional_text) M(protocol, u8) M(game, text) M(engine, text) M(data, text) M(name, text)   \
        M(settings, settings) M(side, optional_u8) M(color, optional_u8))                              \
  X(Join, join, ordinary,                                                                              \
    M(protocol, u8) M(room, text) M(game, text) M(engine, text) M(data, text) M(name, text)            \
        M(side, optional_u8) M(color, optional_u8))                                                    \
  X(Configure, configure, ordinary, M(settings, settings))                                             \
  X(Player, player, ordinary, M(side, u8) M(color, u8))                                                \
  X(Ready, ready, ordinary, M(ready, boolean) M(map_hash, text))                                       \
  X(Lookup, lookup, ordinary, M(room, text))                                                           \
  X(List, list, ordinary, M(protocol, u8) M(game, text) M(engine, text) M(data, text))                 \
  X(Status, status, ordinary, )                                                                        \
  X(Publish, publish, ordinary, M(is_public, boolean) M(capacity, u64))                                \
  X(Rename, rename, ordinary, M(name, text))                                                           \
  X(Start, start, ordinary, )                                                                          \
  X(Leave, leave, ordinary, )                                                                          \
  X(End, end, ordinary, )

// For expansions that need only some of the columns.
#define QV_COMMAND_IGNORE(...)

// How a member's JSON value is read, and what it is held as.
enum class Form : std::uint8_t { text, optional_text, u8, optional_u8, u16, u32, u64, boolean, json, settings, games };

constexpr bool is_optional(Form form) { return form == Form::optional_text || form == Form::optional_u8; }

template <Form F> struct FormValue;
template <> struct FormValue<Form::text> { using type = std::string; };
template <> struct FormValue<Form::optional_text> { using type = std::optional<std::string>; };
template <> struct FormValue<Form::u8> { using type = std::uint8_t; };
template <> struct FormValue<Form::optional_u8> { using type = std::optional<std::uint8_t>; };
template <> struct FormValue<Form::u16> { using type = std::uint16_t; };
template <> struct FormValue<Form::u32> { using type = std::uint32_t; };
template <> struct FormValue<Form::u64> { using type = std::uint64_t; };
template <> struct FormValue<Form::boolean> { using type = bool; };
// "signal" is kept exactly as read (a present null included) and forwarded unchanged.
template <> struct FormValue<Form::json> { using type = boost::json::value; };
template <> struct FormValue<Form::settings> { using type = Settings; };
template <> struct FormValue<Form::games> { using type = std::vector<QuickGame>; };
template <Form F> using FormType = typename FormValue<F>::type;

// How a control message counts against the connection's rate window.
enum class CommandRate : std::uint8_t { ordinary, voice, voice_config };

namespace cmd {
#define QV_COMMAND_MEMBER(key, form) FormType<Form::form> key{};
#define QV_COMMAND_STRUCT(Name, type, rate, members) \
  struct Name {                                      \
    members                                          \
  };
QV_COMMANDS(QV_COMMAND_STRUCT, QV_COMMAND_MEMBER)
#undef QV_COMMAND_STRUCT
#undef QV_COMMAND_MEMBER
}  // namespace cmd

// The catalogue numbers: the index of each alternative of `Command`.
enum class CommandKind : std::uint8_t {
#define QV_COMMAND_KIND(Name, type, rate, members) type,
  QV_COMMANDS(QV_COMMAND_KIND, QV_COMMAND_IGNORE)
#undef QV_COMMAND_KIND
};

namespace detail {
template <class First, class... Rest>
struct CommandVariant {
  using type = std::variant<Rest...>;
};
}  // namespace detail

// Alternatives in catalogue order; the index is the catalogue number.
using Command = detail::CommandVariant<void
#define QV_COMMAND_ALTERNATIVE(Name, type, rate, members) , cmd::Name
                                       QV_COMMANDS(QV_COMMAND_ALTERNATIVE, QV_COMMAND_IGNORE)
#undef QV_COMMAND_ALTERNATIVE
                                       >::type;

inline constexpr std::size_t kCommandCount = std::variant_size_v<Command>;

inline CommandKind kind_of(const Command& command) { return static_cast<CommandKind>(command.index()); }

// The wire name ("type") of catalogue number `index`.
constexpr std::string_view command_name(std::size_t index) {
  constexpr std::string_view kNames[] = {
#define QV_COMMAND_NAME(Name, type, rate, members) #type,
      QV_COMMANDS(QV_COMMAND_NAME, QV_COMMAND_IGNORE)
#undef QV_COMMAND_NAME
  };
  return kNames[index];
}

constexpr CommandRate command_rate(std::size_t index) {
  constexpr CommandRate kRates[] = {
#define QV_COMMAND_RATE(Name, type, rate, members) CommandRate::rate,
      QV_COMMANDS(QV_COMMAND_RATE, QV_COMMAND_IGNORE)
#undef QV_COMMAND_RATE
  };
  return kRates[index];
}

// Reads the text of one control message (at most 14000 bytes; the connection loop
// enforces that). Nothing on any failure: the caller only reports "Invalid command".
std::optional<Command> read_command(std::string_view text);

}  // namespace qv::wire
