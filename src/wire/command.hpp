#pragma once
// The 23 control messages a browser may send, as plain values. The reader checks
// form and width only; every value rule belongs to the handler.
#include <boost/json/value.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "wire/records.hpp"

namespace qv::wire {

namespace cmd {
struct Capabilities {};
struct Presence { std::string visitor; };
struct Activity { std::optional<std::string> game; std::string mode; std::optional<std::string> mission; };
struct Chat { std::string text; };
struct MissionChat { std::string name; std::string text; };
struct QuickQueue { std::string visitor; std::string name; std::vector<QuickGame> games; };
struct Transport { std::uint32_t received = 0; bool replay = false; std::uint32_t probe = 0; };
struct VoiceConfig {};
// `signal` is kept exactly as read (a present null included) and forwarded unchanged.
struct Voice { std::uint16_t to = 0; boost::json::value signal; };
struct Resume { std::string room; std::uint16_t peer = 0; std::string token; std::optional<std::string> match_id; };
struct Create {
  std::optional<std::string> room;  // invitation link; absent or null: the relay picks a code
  std::uint8_t protocol = 0;
  std::string game, engine, data, name;
  Settings settings;
  std::optional<std::uint8_t> side, color;
};
struct Join {
  std::uint8_t protocol = 0;
  std::string room, game, engine, data, name;
  std::optional<std::uint8_t> side, color;
};
struct Configure { Settings settings; };
struct Player { std::uint8_t side = 0; std::uint8_t color = 0; };
struct Ready { bool ready = false; std::string map_hash; };
struct Lookup { std::string room; };
struct List { std::uint8_t protocol = 0; std::string game, engine, data; };
struct Status {};
struct Publish { bool is_public = false; std::uint64_t capacity = 0; };
struct Rename { std::string name; };
struct Start {};
struct Leave {};
struct End {};
}  // namespace cmd

// Alternatives in catalogue order; the index is the catalogue number.
using Command = std::variant<cmd::Capabilities, cmd::Presence, cmd::Activity, cmd::Chat,
                             cmd::MissionChat, cmd::QuickQueue, cmd::Transport,
                             cmd::VoiceConfig, cmd::Voice, cmd::Resume, cmd::Create,
                             cmd::Join, cmd::Configure, cmd::Player, cmd::Ready,
                             cmd::Lookup, cmd::List, cmd::Status, cmd::Publish,
                             cmd::Rename, cmd::Start, cmd::Leave, cmd::End>;

// Reads the text of one control message (at most 14000 bytes; the connection loop
// enforces that). Nothing on any failure: the caller only reports "Invalid command".
std::optional<Command> read_command(std::string_view text);

}  // namespace qv::wire
