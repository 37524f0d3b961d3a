// voice_config and voice on a relay whose community relay flag is clear, against a
// match room built directly in the relay state.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

#include <functional>
#include <map>

#include "lobby/ice_servers.hpp"
#include "lobby/voice.hpp"
#include "support/lobby_fixture.hpp"

namespace qv::lobby {
namespace {

// Used as the key of the match room, as the room in each SeatBinding, and as the room field of
// TURN usernames.
constexpr std::string_view kRoom = "0123456789abcdef0123456789abcdef";

// A running voice-enabled match of three connected players.
struct VoiceMatchState : qv::testing::LobbyFixture {
  // The variables the installed reader sees. Tests set entries here to change what voice_config
  // returns.
  std::map<std::string, std::string> env;
  // Owners of players 1, 2 and 3 in that order.
  ConnHandle c1 = connection(), c2 = connection(), c3 = connection();
  Seat s1 = SeatBinding{std::string(kRoom), 1};
  Seat s2 = SeatBinding{std::string(kRoom), 2};

  // Builds a playing match with voice on and the community relay flag clear, and installs a reader
  // over `env`. Players 1–3 are each owned by their own connection, so next_player_id starts at 4.
  VoiceMatchState() {
    state.community_relay = false;
    set_env_reader([this](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      return it == env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    Room room;
    room.game = "td";
    room.engine = std::string(64, 'a');
    room.data = std::string(64, 'b');
    room.settings.voice = true;
    room.phase = Phase::playing;
    room.match_id = std::string(32, 'c');
    room.started_at = clock.now();
    room.created_at = clock.now();
    room.next_player_id = 4;
    const ConnHandle owners[] = {c1, c2, c3};
    for (std::uint16_t id = 1; id <= 3; ++id) {
      PlayerRecord p;
      p.name = "P" + std::to_string(id);
      p.resume_token = std::string(32, char('0' + id));
      p.owner = owners[id - 1];
      p.color = static_cast<std::uint8_t>(id);
      room.players.emplace(id, std::move(p));
    }
    state.rooms.insert(std::string(kRoom), std::move(room));
  }
  // The installed reader captures `this`. Clearing it stops a later test from reading this
  // fixture's map after it is destroyed.
  ~VoiceMatchState() { set_env_reader(nullptr); }

  Room& room() { return state.rooms.at(std::string(kRoom)); }

  // Parses `signal` into JSON and sends it from `caller` on `seat` to player `to`.
  Result voice(Seat& seat, const ConnHandle& caller, std::uint16_t to, std::string_view signal) {
    return handle_voice(state, seat, caller, wire::cmd::Voice{to, boost::json::parse(signal)});
  }

  // Expects exactly one queued text and returns it parsed. With none queued it returns a null
  // value, so the test goes on to a failing comparison instead of crashing.
  static boost::json::value only_event(const ConnHandle& c) {
    auto t = texts(c);
    EXPECT_EQ(t.size(), 1u);
    return t.empty() ? boost::json::value() : boost::json::parse(t.front());
  }
};

// VoiceMatchState stays a separate type so table cases can build fresh copies. This type adds the
// gtest base that TEST_F needs.
struct VoiceMatch : VoiceMatchState, ::testing::Test {};

// With no variables set, iceServers is an empty array.
TEST_F(VoiceMatch, ConfigWithoutVariablesIsAnEmptyList) {
  ASSERT_EQ(handle_voice_config(state, s1, c1), kOk);
  EXPECT_EQ(texts(c1), std::vector<std::string>{R"({"iceServers":[],"type":"voice_config"})"});
}

// With Unix time 1,800,000,000 and seat 2, the username is 1,800,000,600, the room and player 2.
// The STUN entry has only urls.
TEST_F(VoiceMatch, ConfigCarriesStunAndTurnWithCredentialsOfTheCaller) {
  env["QUORVANTIS_STUN_URLS"] = " stun:a.example:3478 ,, stun:b.example:3478";
  env["QUORVANTIS_TURN_URLS"] = "turn:t.example:3478";
  env["QUORVANTIS_TURN_SECRET"] = "turn-shared-secret";
  clock.unix = 1'800'000'000;
  ASSERT_EQ(handle_voice_config(state, s2, c2), kOk);
  const auto t = texts(c2);
  ASSERT_EQ(t.size(), 1u);
  // The secret keys the credential and never travels to a browser.
  EXPECT_EQ(t[0].find("turn-shared-secret"), std::string::npos);
  const auto event = boost::json::parse(t[0]);
  const auto& servers = event.at("iceServers").as_array();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(servers[0], boost::json::parse(R"({"urls":["stun:a.example:3478","stun:b.example:3478"]})"));
  EXPECT_EQ(servers[1].at("urls"), boost::json::parse(R"(["turn:t.example:3478"])"));
  EXPECT_EQ(servers[1].at("username"), "1800000600:0123456789abcdef0123456789abcdef:2");
  // printf '%s' 1800000600:0123456789abcdef0123456789abcdef:2 | openssl dgst -sha1 -hmac turn-shared-secret -binary | base64
  EXPECT_EQ(servers[1].at("credential"), "AKbmFTrPSm9UAag51J/hPXTjG5m=");
}

// The first call sees no variables and the second sees "stun:a", so the environment is read on
// each call.
TEST_F(VoiceMatch, ConfigReadsTheEnvironmentAtEveryCall) {
  ASSERT_EQ(handle_voice_config(state, s1, c1), kOk);
  env["QUORVANTIS_STUN_URLS"] = "stun:a";
  ASSERT_EQ(handle_voice_config(state, s1, c1), kOk);
  const auto t = texts(c1);
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1], R"({"iceServers":[{"urls":["stun:a"]}],"type":"voice_config"})");
}

// Each case runs against both commands. The expected error is returned and nothing is queued for
// the caller or player 2.
TEST_F(VoiceMatch, MembershipIsCheckedForBothCommands) {
  struct Case {
    const char* label;
    std::function<void(VoiceMatchState&, Seat&, ConnHandle&)> setup;
    std::string_view error;
  };
  const Case cases[] = {
      {"no seat", [](VoiceMatchState&, Seat& s, ConnHandle&) { s.reset(); }, "Join a room first"},
      {"room closed", [](VoiceMatchState& f, Seat&, ConnHandle&) { f.state.rooms.clear(); }, "Room has closed"},
      {"player gone", [](VoiceMatchState& f, Seat&, ConnHandle&) { f.room().players.erase(1); },
       "You are no longer in this room"},
      {"lobby", [](VoiceMatchState& f, Seat&, ConnHandle&) { f.room().phase = Phase::lobby; },
       "Voice requires an active match connection"},
      {"voice off", [](VoiceMatchState& f, Seat&, ConnHandle&) { f.room().settings.voice = false; },
       "Voice requires an active match connection"},
      {"caller disconnected",
       [](VoiceMatchState& f, Seat&, ConnHandle&) { f.room().players.at(1).disconnected_at = f.clock.now(); },
       "Voice requires an active match connection"},
      {"seat taken over by another tab", [](VoiceMatchState&, Seat&, ConnHandle& c) { c = make_connection(); },
       "Voice requires an active match connection"},
      {"community relay", [](VoiceMatchState& f, Seat&, ConnHandle&) { f.state.community_relay = true; },
       "Voice is disabled on community relays"},
  };
  for (const auto& c : cases) {
    for (bool config : {true, false}) {
      // A fresh state for each run keeps one case's changes from reaching the next.
      VoiceMatchState f;
      Seat seat = f.s1;
      ConnHandle caller = f.c1;
      c.setup(f, seat, caller);
      const Result r = config ? handle_voice_config(f.state, seat, caller)
                              : f.voice(seat, caller, 2, R"({"talking":true})");
      EXPECT_EQ(r, c.error) << c.label << (config ? " (voice_config)" : " (voice)");
      EXPECT_TRUE(texts(f.c2).empty()) << c.label;
      EXPECT_TRUE(texts(caller).empty()) << c.label;
    }
  }
}

// The target gets "from" with the sender's id and "signal" exactly as sent. The sender gets no
// answer and the third player gets nothing.
TEST_F(VoiceMatch, SignalIsForwardedUnchangedToTheTargetOnly) {
  ASSERT_EQ(voice(s1, c1, 2, R"({"talking":true})"), kOk);
  EXPECT_EQ(texts(c2), std::vector<std::string>{R"({"from":1,"signal":{"talking":true},"type":"voice"})"});
  EXPECT_TRUE(texts(c1).empty());  // no acknowledgement
  EXPECT_TRUE(texts(c3).empty());

  ASSERT_EQ(voice(s2, c2, 3, R"({"candidate":{"sdpMid":"0","candidate":"candidate:1 1 udp 5 1.2.3.4 9 typ host","x":-1.5}})"),
            kOk);
  // Compared as parsed JSON, since the event's keys come out sorted while this literal is written
  // in a different order.
  EXPECT_EQ(only_event(c3), boost::json::parse(
                                R"({"type":"voice","from":2,"signal":{"candidate":{"candidate":"candidate:1 1 udp 5 1.2.3.4 9 typ host","sdpMid":"0","x":-1.5}}})"));

  // A null candidate is forwarded as null.
  ASSERT_EQ(voice(s1, c1, 3, R"({"candidate":null})"), kOk);
  EXPECT_EQ(texts(c3), std::vector<std::string>{R"({"from":1,"signal":{"candidate":null},"type":"voice"})"});
}

// "talking" must be a boolean. Sending to oneself gives "Voice peer unavailable", and an id never
// assigned gives "not in this room". An invalid signal is reported first, even to an unknown id.
TEST_F(VoiceMatch, TargetErrors) {
  EXPECT_EQ(voice(s1, c1, 2, R"({"talking":1})"), "Invalid voice signal");
  EXPECT_EQ(voice(s1, c1, 1, R"({"talking":true})"), "Voice peer unavailable");  // oneself
  EXPECT_EQ(voice(s1, c1, 9, R"({"talking":true})"), "Voice peer is not in this room");  // never given

  // The validity of the signal is checked before the target.
  EXPECT_EQ(voice(s1, c1, 9, R"({})"), "Invalid voice signal");

  // A disconnected peer still in the room is unavailable.
  room().players.at(2).disconnected_at = clock.now();  // dropped during the match
  EXPECT_EQ(voice(s1, c1, 2, R"({"talking":true})"), "Voice peer unavailable");

  // A player who left and is recorded as departed counts as not in the room.
  room().players.erase(3);  // left the match
  room().departed.insert(3);
  EXPECT_EQ(voice(s1, c1, 3, R"({"talking":true})"), "Voice peer is not in this room");

  for (const auto& c : {c1, c2, c3}) EXPECT_TRUE(texts(c).empty());
}

// With player 2's queue filled to kCapacity, a signal to player 2 fails as "Voice peer busy".
// Player 2's own voice_config fails as "Slow connection".
TEST_F(VoiceMatch, FullQueuesAreReported) {
  for (std::size_t i = 0; i < OutboundQueue::kCapacity; ++i) ASSERT_TRUE(queue_message(c2, Message::text(make_payload("x"))));
  EXPECT_EQ(voice(s1, c1, 2, R"({"talking":false})"), "Voice peer busy");
  EXPECT_EQ(handle_voice_config(state, s2, c2), "Slow connection");
}

}  // namespace
}  // namespace qv::lobby
