// Voice end to end through the dispatcher: a match started by its players, and the
// community relay refusals.
#include <gtest/gtest.h>

#include "lobby/connection_lifecycle.hpp"
#include "lobby/ice_servers.hpp"
#include "support/lobby_fixture.hpp"

namespace qv::lobby {
namespace {

struct VoiceDispatch : qv::testing::LobbyFixture, ::testing::Test {
  Browser host, guest, third;

  VoiceDispatch() {
    set_env_reader([](const char*) { return std::optional<std::string>(); });
  }
  ~VoiceDispatch() override { set_env_reader(nullptr); }

  // A match of host and guest (and third, when asked), started by the host with
  // `voice` as the settings ask.
  void start_match(bool voice, bool with_third = false) {
    auto create = create_command("Host");
    create.settings.voice = voice;
    ASSERT_EQ(run(host, create), kOk);
    const std::string code = host.seat->room;
    ASSERT_EQ(run(guest, join_command(code, "Guest")), kOk);
    if (with_third) {
      ASSERT_EQ(run(third, join_command(code, "Third")), kOk);
    }
    for (auto* b : {&host, &guest, &third})
      if (b->seat) {
        ASSERT_EQ(run(*b, wire::cmd::Ready{true, valid_settings().map_hash}), kOk);
      }
    ASSERT_EQ(run(host, wire::cmd::Start{}), kOk);
    for (auto* b : {&host, &guest, &third}) drain(b->conn);
  }
};

TEST_F(VoiceDispatch, PlayersOfAVoiceMatchSignalEachOther) {
  state.community_relay = false;
  start_match(true);
  ASSERT_EQ(send(host.seat, host.conn, R"({"type":"voice_config"})"), kOk);
  EXPECT_EQ(texts(host.conn), std::vector<std::string>{R"({"iceServers":[],"type":"voice_config"})"});

  // The signal is forwarded as read, its members written in key order.
  ASSERT_EQ(send(guest.seat, guest.conn,
                 R"({"type":"voice","to":1,"signal":{"description":{"type":"offer","sdp":"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"}}})"),
            kOk);
  EXPECT_EQ(texts(host.conn),
            std::vector<std::string>{
                R"({"from":2,"signal":{"description":{"sdp":"v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n","type":"offer"}},"type":"voice"})"});
  EXPECT_EQ(send(guest.seat, guest.conn, R"({"type":"voice","to":1,"signal":null})"), "Invalid voice signal");
  EXPECT_EQ(send(guest.seat, guest.conn, R"({"type":"voice","to":2,"signal":{"talking":true}})"),
            "Voice peer unavailable");
}

TEST_F(VoiceDispatch, DroppedAndDepartedPeers) {
  state.community_relay = false;
  start_match(true, true);
  // The guest's tab closes during the match: its seat waits for a reload.
  connection_ended(state, guest.conn);
  guest.conn->close();
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice","to":2,"signal":{"talking":true}})"),
            "Voice peer unavailable");
  // The third player leaves the match for good.
  ASSERT_EQ(run(third, wire::cmd::Leave{}), kOk);
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice","to":3,"signal":{"talking":true}})"),
            "Voice peer is not in this room");
  // After the reconnect window the dropped seat is gone too.
  clock.advance(std::chrono::seconds(20));
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice","to":2,"signal":{"talking":true}})"),
            "Voice peer is not in this room");
}

TEST_F(VoiceDispatch, LobbyAndVoiceOffMatchesAreRefused) {
  state.community_relay = false;
  ASSERT_EQ(run(host, create_command("Host")), kOk);
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice_config"})"), "Voice requires an active match connection");
  ASSERT_EQ(run(host, wire::cmd::Leave{}), kOk);
  host = Browser{};
  start_match(false);
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice_config"})"), "Voice requires an active match connection");
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice","to":2,"signal":{"talking":true}})"),
            "Voice requires an active match connection");
}

TEST_F(VoiceDispatch, CommunityRelayRefusesVoiceAndSwitchesItOff) {
  ASSERT_TRUE(state.community_relay);  // as every start-up leaves it
  start_match(true);
  EXPECT_FALSE(state.rooms.begin()->second.settings.voice);
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice_config"})"), "Voice is disabled on community relays");
  EXPECT_EQ(send(host.seat, host.conn, R"({"type":"voice","to":2,"signal":{"talking":true}})"),
            "Voice is disabled on community relays");
  EXPECT_TRUE(texts(guest.conn).empty());
}

}  // namespace
}  // namespace qv::lobby
