// The exact text of every event: peers that compare texts depend on member order
// and escaping, so each kind has a golden string.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <charconv>
#include <cstdlib>
#include <string>
#include <variant>
#include <vector>

#include "wire/command.hpp"
#include "wire/events.hpp"

namespace qv::wire {
namespace {

// Every object, at every level, has its keys in strictly ascending byte order.
bool keys_sorted(const boost::json::value& v) {
  // Arrays are checked element by element, and scalars always count as sorted.
  if (v.is_array()) {
    for (const auto& e : v.get_array())
      if (!keys_sorted(e)) return false;
  }
  if (v.is_object()) {
    std::string_view previous;
    bool first = true;
    for (const auto& m : v.get_object()) {
      std::string_view key(m.key().data(), m.key().size());
      // Each key must be strictly greater than the one before, so a repeated key fails as well as
      // a descending one; {"b":1,"a":2} fails at "a". string_view compares bytes as unsigned, so
      // keys with bytes above 0x7F sort after ASCII ones.
      if (!first && !(previous < key)) return false;
      previous = key;
      first = false;
      if (!keys_sorted(m.value())) return false;
    }
  }
  return true;
}

// Settings without a battle code. aiPlayers and voice are left at their defaults, which
// kPlainSettingsText shows as 0 and true.
Settings plain_settings() {
  Settings s;
  s.map = "m";
  s.map_hash = "h";
  s.game_speed = 3;
  s.credits = 5000;
  s.units = 1;
  s.bases = true;
  s.crates = false;
  s.tiberium = true;
  return s;
}
const BattleCode kCode{1, "td", "c", 2, "k"};
// kCode as written, with keys sorted; other goldens embed this exact text.
const std::string kCodeText = R"({"code":"c","game":"td","kit":"k","minPlayers":2,"version":1})";
const std::string kPlainSettingsText =
    R"({"aiPlayers":0,"bases":true,"crates":false,"credits":5000,"gameSpeed":3,"map":"m","mapHash":"h","tiberium":true,"units":1,"voice":true})";

// Passes the JSON through read_command inside a voice command, the same path a browser's signal
// takes. If it does not parse, the test fails and a null value is returned.
boost::json::value signal_of(const std::string& json) {
  auto command = read_command(R"({"type":"voice","to":1,"signal":)" + json + "}");
  EXPECT_TRUE(command) << json;
  return command ? std::get<cmd::Voice>(*command).signal : boost::json::value();
}

struct Golden {
  std::string name;
  std::string written;
  std::string expected;
};

std::vector<Golden> goldens() {
  // A 32-character room id, reused in the joined, rooms and status events; its game id appears in
  // the status golden.
  const std::string room = "0123456789abcdef0123456789abcdef";
  Settings coded;
  coded.battle_code = kCode;
  // The quote in the map must be escaped. 255 and 4294967295 are the largest 8-bit and 32-bit
  // values and must print in full.
  coded.map = "m\"";
  coded.map_hash = "h";
  coded.game_speed = 255;
  coded.credits = 4294967295u;
  coded.units = 0;
  coded.ai_players = 2;
  coded.bases = false;
  coded.crates = true;
  coded.tiberium = false;
  coded.voice = false;
  const Settings plain = plain_settings();

  std::vector<Golden> g;
  std::string s;
  append_settings(s, plain);
  g.push_back({"settings without battle code", s, kPlainSettingsText});
  s.clear();
  append_settings(s, coded);
  // All keys of the settings, battleCode included, are sorted as one set, so battleCode falls
  // between bases and crates.
  g.push_back({"settings with battle code", s,
               R"({"aiPlayers":2,"bases":false,"battleCode":)" + kCodeText +
                   R"(,"crates":true,"credits":4294967295,"gameSpeed":255,"map":"m\"","mapHash":"h","tiberium":false,"units":0,"voice":false})"});
  s.clear();
  append_battle_code(s, kCode);
  g.push_back({"battle code", s, kCodeText});

  g.push_back({"error", event_error("Invalid command"), R"({"message":"Invalid command","type":"error"})"});
  g.push_back({"capabilities", event_capabilities(false),
               R"({"games":["td","ra","ts"],"maxPlayers":6,"maxRooms":64,"protocol":1,"type":"capabilities","voice":false})"});
  g.push_back({"presence", event_presence(), R"({"type":"presence"})"});
  g.push_back({"left", event_left(), R"({"type":"left"})"});
  g.push_back({"joined", event_joined(1, "fedcba9876543210fedcba9876543210", room),
               R"({"peer":1,"resumeToken":"fedcba9876543210fedcba9876543210","room":")" + room + R"(","type":"joined"})"});
  // An absent match is written as null rather than left out.
  g.push_back({"resumed before the match", event_resumed(std::nullopt, 2, "r"),
               R"({"match":null,"peer":2,"room":"r","type":"resumed"})"});
  g.push_back({"resumed in a match", event_resumed("mm", 65535, "r"),
               R"({"match":"mm","peer":65535,"room":"r","type":"resumed"})"});
  // The quote is escaped, while non-ASCII bytes pass through as raw UTF-8.
  g.push_back({"chat with a quote and a non-ASCII letter", event_chat("Ann", 3, "say \"hi\" caf\xC3\xA9"),
               "{\"name\":\"Ann\",\"peer\":3,\"text\":\"say \\\"hi\\\" caf\xC3\xA9\",\"type\":\"chat\"}"});
  g.push_back({"chat with control characters", event_chat("a\\b", 1, std::string("\x01\b\t\n\f\r\x1F\x7F/\0", 10)),
               R"({"name":"a\\b","peer":1,"text":"\u0001\b\t\n\f\r\u001f)" "\x7F" R"(/\u0000","type":"chat"})"});
  g.push_back({"mission chat without game", event_mission_chat(std::nullopt, "scg01ea", "N", "t"),
               R"({"game":null,"mission":"scg01ea","name":"N","text":"t","type":"mission_chat"})"});
  g.push_back({"mission chat", event_mission_chat("ra", "m", "N", "t"),
               R"({"game":"ra","mission":"m","name":"N","text":"t","type":"mission_chat"})"});
  g.push_back({"transport_ack", event_transport_ack(0, 4294967295u),
               R"({"probe":0,"sent":4294967295,"type":"transport_ack"})"});
  g.push_back({"transport_gap", event_transport_gap(7, true), R"({"expected":7,"type":"transport_gap","wait":true})"});
  g.push_back({"start", event_start("mm", 32767, 2), R"({"match":"mm","seed":32767,"transport":2,"type":"start"})"});
  g.push_back({"quick_wait", event_quick_wait("Finding an opponent\xE2\x80\xA6"),
               "{\"message\":\"Finding an opponent\xE2\x80\xA6\",\"type\":\"quick_wait\"}"});
  g.push_back({"quick_error", event_quick_error("Unable to create a quick match. Please try again."),
               R"({"message":"Unable to create a quick match. Please try again.","type":"quick_error"})"});
  g.push_back({"peer_left", event_peer_left(5, "mm", "Bo", 2),
               R"({"deliveryHorizon":5,"match":"mm","name":"Bo","peer":2,"type":"peer_left"})"});
  g.push_back({"peer_left before the match", event_peer_left(0, std::nullopt, "Bo", 2),
               R"({"deliveryHorizon":0,"match":null,"name":"Bo","peer":2,"type":"peer_left"})"});
  // The signal's keys are re-sorted at every depth while arrays keep their element order. The
  // order is the empty key, then Z, sdp, type and z, and last the non-ASCII key written as raw
  // UTF-8.
  g.push_back({"voice signal with members re-sorted",
               event_voice(2, signal_of(R"({"type":"offer","sdp":"v=0\r\n","z":[{"b":1,"a":-2}],"Z":{},"\u00e9":0,"":null})")),
               "{\"from\":2,\"signal\":{\"\":null,\"Z\":{},\"sdp\":\"v=0\\r\\n\",\"type\":\"offer\",\"z\":[{\"a\":-2,\"b\":1}],"
               "\"\xC3\xA9\":0},\"type\":\"voice\"}"});
  // Integers keep their exact text up to the 64-bit limits, and -0 becomes 0. Doubles keep a
  // fraction or exponent: 2.0 and -0.0 stay, 1E-7 becomes 1e-7, and an integer too large for 64
  // bits is written as a double.
  g.push_back({"voice signal numbers",
               event_voice(1, signal_of("[-5,0,-0,18446744073709551615,9223372036854775807,-9223372036854775808,0.1,2.0,"
                                        "-0.0,1e21,1E-7,5e-324,1.7976931348623157e308,123456789012345678901234,"
                                        "0.30000000000000004,-1.5e-10]")),
               R"({"from":1,"signal":[-5,0,0,18446744073709551615,9223372036854775807,-9223372036854775808,0.1,2.0,)"
               R"(-0.0,1e21,1e-7,5e-324,1.7976931348623157e308,1.2345678901234569e23,0.30000000000000004,-1.5e-10],"type":"voice"})"});
  g.push_back({"voice signal null", event_voice(1, signal_of("null")), R"({"from":1,"signal":null,"type":"voice"})"});
  // Of two members with one key, the later value is kept.
  g.push_back({"voice signal repeated key keeps the last", event_voice(1, signal_of(R"({"a":1,"a":2})")),
               R"({"from":1,"signal":{"a":2},"type":"voice"})"});

  // A null battle-code pointer is written as battleCode null, while a non-null one embeds
  // kCodeText.
  const RoomSummary summaries[] = {{&kCode, 4, "Ann", "scm01", 1, "r1"}, {nullptr, 6, "Commander", "m", 3, "r2"}};
  g.push_back({"rooms", event_rooms(summaries),
               R"({"rooms":[{"battleCode":)" + kCodeText +
                   R"(,"capacity":4,"host":"Ann","map":"scm01","players":1,"room":"r1"},)"
                   R"({"battleCode":null,"capacity":6,"host":"Commander","map":"m","players":3,"room":"r2"}],"type":"rooms"})"});
  g.push_back({"no rooms", event_rooms({}), R"({"rooms":[],"type":"rooms"})"});

  // A capacity at the 64-bit maximum prints in full, and the settings point at plain.
  RoomInfo info{18446744073709551615u, "d", "e", "td", "Commander", "playing", 2, &plain};
  g.push_back({"room_info", event_room_info(info),
               R"({"capacity":18446744073709551615,"data":"d","engine":"e","game":"td","host":"Commander","phase":"playing","players":2,"settings":)" +
                   kPlainSettingsText + R"(,"type":"room_info"})"});

  // A nullopt reconnect time is written as null.
  const PlayerEntry players[] = {
      {0, true, 0, 1, "Ann", false, std::nullopt, 0},
      {3, false, 12, 2, "Bo", true, 174999, 1},
  };
  // Members left unset give departed [], match null, and public and quick false.
  RoomEvent lobby;
  lobby.capacity = 6;
  lobby.data = "d";
  lobby.engine = "e";
  lobby.game = "td";
  lobby.host = 1;
  lobby.phase = "lobby";
  lobby.players = players;
  lobby.room = "r";
  lobby.settings = &plain;
  g.push_back({"room not started", event_room(lobby),
               R"({"capacity":6,"data":"d","departed":[],"engine":"e","game":"td","host":1,"match":null,"phase":"lobby","players":[)"
               R"({"color":0,"connected":true,"deliveryHorizon":0,"id":1,"name":"Ann","ready":false,"reconnectRemainingMs":null,"side":0},)"
               R"({"color":3,"connected":false,"deliveryHorizon":12,"id":2,"name":"Bo","ready":true,"reconnectRemainingMs":174999,"side":1}],)"
               R"("protocol":1,"public":false,"quick":false,"room":"r","settings":)" +
                   kPlainSettingsText + R"(,"type":"room"})"});
  // Copies the lobby event, then changes the phase, adds a match and departed ids, keeps only the
  // first player and swaps in the coded settings.
  const std::uint16_t departed[] = {3, 5};
  RoomEvent playing = lobby;
  playing.departed = departed;
  playing.match = "mm";
  playing.phase = "playing";
  playing.players = std::span<const PlayerEntry>(players, 1);
  playing.is_public = true;
  playing.quick = true;
  playing.settings = &coded;
  // The coded settings text comes from append_settings, which its own golden already pins.
  std::string coded_text;
  append_settings(coded_text, coded);
  g.push_back({"room in a match", event_room(playing),
               R"({"capacity":6,"data":"d","departed":[3,5],"engine":"e","game":"td","host":1,"match":"mm","phase":"playing","players":[)"
               R"({"color":0,"connected":true,"deliveryHorizon":0,"id":1,"name":"Ann","ready":false,"reconnectRemainingMs":null,"side":0}],)"
               R"("protocol":1,"public":true,"quick":true,"room":"r","settings":)" +
                   coded_text + R"(,"type":"room"})"});

  // A server without a username and credential omits those members rather than writing null.
  const IceServer ice[] = {{{"stun:a:3478"}, std::nullopt, std::nullopt},
                           {{"turn:b:3478", "turns:b:5349"}, "1700000000:v", "c+/="}};
  g.push_back({"voice_config", event_voice_config(ice),
               R"({"iceServers":[{"urls":["stun:a:3478"]},{"credential":"c+/=","urls":["turn:b:3478","turns:b:5349"],"username":"1700000000:v"}],"type":"voice_config"})"});
  g.push_back({"voice_config empty", event_voice_config({}), R"({"iceServers":[],"type":"voice_config"})"});

  StatusSummary status;
  status.choosing_game = 2;
  // A current game whose first member is false, like the single-player entry, is written without
  // battleCode and capacity.
  status.current_games = {
      {true, &kCode, 4, "td", current_game_id("room", room), "scm01", "lobby", 1},
      {true, nullptr, 2, "td", "e000000000", "m", "playing", 2},
      {false, nullptr, 0, "ts", current_game_id("single", "ABCDEF0123456789abcdef0123456789"), std::nullopt, "singleplayer", 1},
  };
  // Per-game counts go to games.td and games.ts as lobby, playing and singlePlayer, and ra, left
  // unset, is written with zeros. No field sets multiplayer (3) or alertSubscribers (0), so
  // event_status fills them itself.
  status.td = {1, 2, 0};
  status.ts = {0, 0, 1};
  status.multiplayer_playing = 2;
  status.multiplayer_waiting = 1;
  status.online = 5;
  status.rooms = {{nullptr, "e", "td", "Ann", "scm01", room}};
  status.waiting_td = 1;
  g.push_back({"status", event_status(status),
               R"({"alertSubscribers":0,"choosingGame":2,"currentGames":[)"
               R"({"battleCode":)" + kCodeText + R"(,"capacity":4,"game":"td","id":"d53d1321ff","map":"scm01","phase":"lobby","players":1},)"
               R"({"battleCode":null,"capacity":2,"game":"td","id":"e000000000","map":"m","phase":"playing","players":2},)"
               R"({"game":"ts","id":"5cbabd16a0","map":null,"phase":"singleplayer","players":1}],)"
               R"("games":{"ra":{"lobby":0,"playing":0,"singlePlayer":0},"td":{"lobby":1,"playing":2,"singlePlayer":0},"ts":{"lobby":0,"playing":0,"singlePlayer":1}},)"
               R"("multiplayer":3,"multiplayerPlaying":2,"multiplayerWaiting":1,"online":5,)"
               R"("rooms":[{"battleCode":null,"engine":"e","game":"td","host":"Ann","map":"scm01","room":")" + room + R"("}],)"
               R"("type":"status","waiting":{"ra":0,"td":1,"ts":0}})"});
  // Even an empty status names all three games and every count.
  g.push_back({"empty status", event_status({}),
               R"({"alertSubscribers":0,"choosingGame":0,"currentGames":[],"games":{"ra":{"lobby":0,"playing":0,"singlePlayer":0},)"
               R"("td":{"lobby":0,"playing":0,"singlePlayer":0},"ts":{"lobby":0,"playing":0,"singlePlayer":0}},)"
               R"("multiplayer":0,"multiplayerPlaying":0,"multiplayerWaiting":0,"online":0,"rooms":[],"type":"status",)"
               R"("waiting":{"ra":0,"td":0,"ts":0}})"});
  return g;
}

TEST(Events, GoldenTexts) {
  // Each event must match its golden byte for byte.
  for (const auto& g : goldens()) EXPECT_EQ(g.written, g.expected) << g.name;
}

// This also checks the goldens themselves: each must parse as JSON with keys sorted at every
// depth.
TEST(Events, EveryEventIsOneJsonObjectWithSortedKeys) {
  for (const auto& g : goldens()) {
    boost::system::error_code ec;
    auto parsed = boost::json::parse(g.written, ec);
    ASSERT_FALSE(ec) << g.name << ": " << g.written;
    EXPECT_TRUE(keys_sorted(parsed)) << g.name << ": " << g.written;
  }
}

TEST(Events, CurrentGameIdIsTheSha1Prefix) {
  // These expected ids are ten lowercase hex characters and depend on both the kind and the id.
  EXPECT_EQ(current_game_id("room", "0123456789abcdef0123456789abcdef"), "d53d1321ff");
  EXPECT_EQ(current_game_id("single", "ABCDEF0123456789abcdef0123456789"), "5cbabd16a0");
  EXPECT_EQ(current_game_id("single", "v"), "99b0cb2272");
  // The visitor id enters as sent: another letter case is another game.
  EXPECT_NE(current_game_id("single", "abcdef0123456789abcdef0123456789"),
            current_game_id("single", "ABCDEF0123456789abcdef0123456789"));
}

// A forwarded number must read back as the very double the browser sent.
TEST(Events, SignalDoublesReadBackExactly) {
  // The inputs include subnormals, the largest double and texts with more digits than a double
  // holds. Each written number is compared with strtod of the input text, so both sides round the
  // same way.
  const char* kNumbers[] = {"0.1", "2.2250738585072011e-308", "4.9406564584124654e-324", "1.7976931348623157e308",
                            "9007199254740993.0", "1.00000000000000011102230246251565404236316680908203125",
                            "0.1000000000000000055511151231257827021181583404541015625", "-3.14159265358979323846",
                            "123456789e-300", "1e-400"};
  for (const char* text : kNumbers) {
    const std::string written = event_voice(1, signal_of(std::string("[") + text + "]"));
    const std::string prefix = R"({"from":1,"signal":[)";
    // rfind at position 0 checks that the text starts with the prefix.
    ASSERT_EQ(written.rfind(prefix, 0), 0u) << written;
    // The number is the text between the prefix and the first ']'.
    const std::string number = written.substr(prefix.size(), written.find(']') - prefix.size());
    EXPECT_EQ(std::strtod(number.c_str(), nullptr), std::strtod(text, nullptr)) << text << " written as " << number;
    // A double written as a bare integer would read back as an integer, so a '.' or 'e' must
    // appear.
    EXPECT_NE(number.find_first_of(".e"), std::string::npos) << "a double stays a non-integer: " << number;
  }
}

}  // namespace
}  // namespace qv::wire
