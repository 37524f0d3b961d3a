// The dispatcher's common steps and the connection-level commands: community relay
// rules, capabilities, binding refresh and ownership, presence and status.
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;

using Dispatch = LobbyTest;

// Tests the steps the dispatcher applies to every command and the commands that need no room. On a
// community relay, quick matchmaking and voice are refused and voice settings are switched off. A
// command from a connection whose seat another tab has resumed is refused before it runs, a
// binding to a closed room is cleared, and a missing binding is found again from the room table.
// Presence records a visitor's tabs, pushes the online count when it changes, and lapses 25
// seconds after the visitor was last seen.
const std::string kVisitor = "0123456789abcdef0123456789ABCDEF";

TEST_F(Dispatch, CommunityRelayRefusesQuickMatchAndVoice) {
  struct Case {
    wire::Command command;
    std::string error;
  };
  // Each refusal leaves nothing queued, so the error text is the only answer.
  const Case cases[] = {
      {cmd::QuickQueue{kVisitor, "Ann", {}}, "Quick matchmaking is unavailable on community relays"},
      {cmd::VoiceConfig{}, "Voice is disabled on community relays"},
      {cmd::Voice{2, boost::json::value(nullptr)}, "Voice is disabled on community relays"},
  };
  for (const auto& c : cases) {
    Browser b;
    EXPECT_EQ(text_of(run(b, c.command)), c.error);
    EXPECT_TRUE(drain(b.conn).empty());
  }
}

TEST_F(Dispatch, CommunityRelaySwitchesVoiceOffInCreateAndConfigure) {
  Browser host;
  auto create = create_command("Host");
  // The relay switches voice off quietly instead of refusing, and the other fields of the same
  // Configure still apply, as credits shows.
  create.settings.voice = true;
  ASSERT_EQ(text_of(run(host, create)), "<ok>");
  const std::string code = host.seat->room;
  EXPECT_FALSE(room(code).settings.voice);
  auto settings = valid_settings();
  settings.voice = true;
  settings.credits = 7000;
  ASSERT_EQ(text_of(run(host, cmd::Configure{settings})), "<ok>");
  EXPECT_FALSE(room(code).settings.voice);
  EXPECT_EQ(room(code).settings.credits, 7000u);
  auto shown = last_event(host.conn, "room");
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->at("settings").at("voice"), false);
}

TEST_F(Dispatch, BrowserTextsReachTheHandlers) {
  Browser host, guest;
  // These raw JSON texts go through send, the parsing path, instead of typed commands;
  // "voice":true in the text still ends as false.
  const std::string settings =
      R"({"map":"SCG01EA","mapHash":")" + std::string(64, 'a') +
      R"(","gameSpeed":3,"credits":5000,"units":5,"bases":true,"crates":false,"tiberium":true,"voice":true})";
  const std::string create = R"({"type":"create","protocol":1,"game":"td","engine":")" + engine_id() +
                             R"(","data":")" + data_id() + R"(","name":"Host","settings":)" + settings + "}";
  ASSERT_EQ(text_of(send(host.seat, host.conn, create)), "<ok>");
  const std::string code = host.seat->room;
  EXPECT_FALSE(room(code).settings.voice);
  const std::string join = R"({"type":"join","protocol":1,"room":")" + code + R"(","game":"td","engine":")" +
                           engine_id() + R"(","data":")" + data_id() + R"(","name":"Guest","color":null})";
  ASSERT_EQ(text_of(send(guest.seat, guest.conn, join)), "<ok>");
  EXPECT_EQ(guest.seat, (lobby::SeatBinding{code, 2}));
  // The start handler's own refusal proves the parsed text reached it.
  EXPECT_EQ(text_of(send(guest.seat, guest.conn, R"({"type":"start"})")), "Only the host can start");
}

TEST_F(Dispatch, CapabilitiesAnswerWithoutLookingAtTheSeat) {
  Browser tab1, tab2;
  const std::string code = open_room(tab1);
  // Another tab takes the seat over; the first still asks for capabilities.
  const auto token = player(code, 1).resume_token;
  // Resuming with room, seat and token moves ownership of seat 1 to tab2, while tab1 keeps its old
  // binding.
  ASSERT_EQ(text_of(run(tab2, cmd::Resume{code, 1, token, std::nullopt})), "<ok>");
  ASSERT_EQ(text_of(run(tab1, cmd::Capabilities{})), "<ok>");
  // The reply lists the games in a fixed order and reports voice as off on this relay.
  EXPECT_EQ(texts(tab1.conn), std::vector<std::string>{
                                  R"({"games":["td","ra","ts"],"maxPlayers":6,"maxRooms":64,"protocol":1,"type":"capabilities","voice":false})"});
  fill(tab1.conn);
  // Capabilities skips the seat check but still needs room in the queue for its reply.
  EXPECT_EQ(text_of(run(tab1, cmd::Capabilities{})), "Slow connection");
}

TEST_F(Dispatch, SeatTakenOverByAnotherTabRefusesEveryOtherCommand) {
  Browser tab1, tab2;
  const std::string code = open_room(tab1);
  const auto token = player(code, 1).resume_token;
  ASSERT_EQ(text_of(run(tab2, cmd::Resume{code, 1, token, std::nullopt})), "<ok>");
  drain(tab1.conn);
  // Seatless commands such as Status and Lookup are refused too, because the ownership check runs
  // before any handler.
  const wire::Command commands[] = {cmd::Leave{}, cmd::Publish{true, 4}, cmd::Status{}, cmd::Lookup{code},
                                    cmd::Player{0, 3}};
  for (const auto& c : commands) {
    EXPECT_EQ(text_of(run(tab1, c)), "Connection no longer owns this player");
  }
  // Nothing was executed: the room is private, the seat still there, no reply sent.
  EXPECT_FALSE(room(code).is_public);
  EXPECT_EQ(room(code).players.size(), 1u);
  EXPECT_TRUE(drain(tab1.conn).empty());
}

TEST_F(Dispatch, BindingOfAClosedRoomIsDropped) {
  Browser host;
  const std::string code = open_room(host);
  // A separate binding that run can clear: once the room is removed, the binding is reset and the
  // command finds no room.
  lobby::Seat stale = host.seat;
  state.rooms.remove(code);
  EXPECT_EQ(text_of(run(stale, host.conn, cmd::Publish{true, 2})), "Join a room first");
  EXPECT_FALSE(stale);
}

TEST_F(Dispatch, MissingBindingIsFoundAgainFromTheRoomTable) {
  Browser host;
  const std::string code = open_room(host);
  lobby::Seat lost;  // e.g. a seat given by quick matchmaking on the connection's behalf
  // run fills the empty binding from the room table before Publish runs, so the host's command
  // succeeds.
  ASSERT_EQ(text_of(run(lost, host.conn, cmd::Publish{true, 3})), "<ok>");
  EXPECT_EQ(lost, host.seat);
  EXPECT_EQ(room(code).capacity, 3u);
}

TEST(FindSeat, ReturnsTheLowestSeatOfTheFirstRoom) {
  qv::testing::LobbyFixture f;
  auto owner = f.connection();
  // "b" is inserted before "a" and seat 7 before seat 3, so getting a and 3 shows the choice does
  // not follow insertion order.
  for (const char* code : {"b", "a"}) {
    lobby::Room r;
    for (std::uint16_t id : {7, 3}) r.players[id].owner = owner;
    f.state.rooms.insert(code, std::move(r));
  }
  auto seat = lobby::find_seat(f.state, owner);
  ASSERT_TRUE(seat);
  EXPECT_EQ(seat->room, "a");
  EXPECT_EQ(seat->player, 3);
  // A connection that owns no seat gets an empty result.
  EXPECT_FALSE(lobby::find_seat(f.state, f.connection()));
}

TEST_F(Dispatch, PresenceVisitorIdForm) {
  struct Case {
    std::string visitor;
    bool accepted;
  };
  const Case cases[] = {
      {kVisitor, true},
      {std::string(32, 'F'), true},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {std::string(31, 'a') + "g", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Browser b;
    Result r = run(b, cmd::Presence{c.visitor});
    EXPECT_EQ(text_of(r), c.accepted ? "<ok>" : "Invalid visitor identity") << c.visitor;
    EXPECT_EQ(state.visitors.presence().contains(c.visitor), c.accepted) << c.visitor;
  }
  // Stored exactly as received, upper-case letters included.
  EXPECT_TRUE(state.visitors.presence().contains(std::string(32, 'F')));
  EXPECT_FALSE(state.visitors.presence().contains(std::string(32, 'f')));
}

TEST_F(Dispatch, PresenceListsTabsAndMovesThem) {
  const std::string other = std::string(32, 'b');
  Browser tab1, tab2;
  ASSERT_EQ(text_of(run(tab1, cmd::Presence{kVisitor})), "<ok>");
  ASSERT_EQ(text_of(run(tab2, cmd::Presence{kVisitor})), "<ok>");
  // Repeating presence from the same tab does not list it twice.
  ASSERT_EQ(text_of(run(tab2, cmd::Presence{kVisitor})), "<ok>");  // not listed twice
  EXPECT_EQ(state.visitors.presence().at(kVisitor), (std::vector<ConnHandle>{tab1.conn, tab2.conn}));
  EXPECT_EQ(events_of(tab1.conn, "presence").size(), 1u);

  // Switching identity moves the tab, and a visitor left with no tabs is removed entirely.
  ASSERT_EQ(text_of(run(tab2, cmd::Presence{other})), "<ok>");
  EXPECT_EQ(state.visitors.presence().at(kVisitor), std::vector<ConnHandle>{tab1.conn});
  EXPECT_EQ(state.visitors.presence().at(other), std::vector<ConnHandle>{tab2.conn});

  ASSERT_EQ(text_of(run(tab1, cmd::Presence{other})), "<ok>");
  EXPECT_FALSE(state.visitors.presence().contains(kVisitor));
  EXPECT_EQ(state.visitors.presence().size(), 1u);
}

TEST_F(Dispatch, PresenceCountChangeIsPushedToRegisteredConnections) {
  Browser tab1, tab2, bystander;
  ASSERT_EQ(text_of(run(tab1, cmd::Presence{kVisitor})), "<ok>");
  drain(tab1.conn);
  // Each change comes a second after the last push, so a push is never held back.
  clock.advance(std::chrono::seconds(1));
  ASSERT_EQ(text_of(run(tab2, cmd::Presence{std::string(32, 'c')})), "<ok>");
  auto pushed = last_event(tab1.conn, "status");
  ASSERT_TRUE(pushed);
  EXPECT_EQ(num(pushed->at("online")), 2);
  // bystander never registered presence, so it gets no status push.
  EXPECT_TRUE(drain(bystander.conn).empty());
  // A second tab of a known visitor changes no count and pushes nothing.
  Browser tab3;
  clock.advance(std::chrono::seconds(1));
  // kVisitor already has a tab, so the online count stays at 2 and tab1 gets no new status.
  ASSERT_EQ(text_of(run(tab3, cmd::Presence{kVisitor})), "<ok>");
  EXPECT_FALSE(last_event(tab1.conn, "status"));
}

TEST_F(Dispatch, PresenceReplyRefusedKeepsTheRegistration) {
  Browser b;
  fill(b.conn);
  EXPECT_EQ(text_of(run(b, cmd::Presence{kVisitor})), "Slow connection");
  // Registration happens before the reply, so a refused reply leaves the tab registered.
  EXPECT_EQ(state.visitors.presence().at(kVisitor), std::vector<ConnHandle>{b.conn});
}

TEST_F(Dispatch, PresenceLastsWhileStatusRepeatsWithin25Seconds) {
  Browser quiet, chatty;
  ASSERT_EQ(text_of(run(quiet, cmd::Presence{std::string(32, '1')})), "<ok>");
  ASSERT_EQ(text_of(run(chatty, cmd::Presence{std::string(32, '2')})), "<ok>");
  // Only chatty is renewed by the Status commands, 15 s apart. By 60 s quiet is gone from both
  // presence and last_seen, and the final reply counts one online.
  for (int i = 0; i < 4; ++i) {
    clock.advance(std::chrono::seconds(15));
    ASSERT_EQ(text_of(run(chatty, cmd::Status{})), "<ok>");
  }
  EXPECT_FALSE(state.visitors.presence().contains(std::string(32, '1')));
  EXPECT_FALSE(state.visitors.last_seen().contains(std::string(32, '1')));
  EXPECT_TRUE(state.visitors.presence().contains(std::string(32, '2')));
  auto reply = last_event(chatty.conn, "status");
  ASSERT_TRUE(reply);
  EXPECT_EQ(num(reply->at("online")), 1);
}

TEST_F(Dispatch, PresenceExpiresAtExactly25Seconds) {
  Browser b;
  ASSERT_EQ(text_of(run(b, cmd::Presence{kVisitor})), "<ok>");
  // 24999 ms keeps the visitor, and the sweep at exactly 25000 ms removes it, so the bound
  // includes 25 seconds.
  clock.advance(std::chrono::milliseconds(24999));
  lobby::run_sweep(state);
  EXPECT_TRUE(state.visitors.presence().contains(kVisitor));
  clock.advance(std::chrono::milliseconds(1));
  lobby::run_sweep(state);
  EXPECT_FALSE(state.visitors.presence().contains(kVisitor));
}

TEST_F(Dispatch, SweepDropsEndedConnectionsFromPresence) {
  Browser tab1, tab2;
  ASSERT_EQ(text_of(run(tab1, cmd::Presence{kVisitor})), "<ok>");
  ASSERT_EQ(text_of(run(tab2, cmd::Presence{kVisitor})), "<ok>");
  // A closed connection stays in presence until run_sweep drops it; the visitor entry goes only
  // when its last tab does.
  tab1.conn->close();
  lobby::run_sweep(state);
  EXPECT_EQ(state.visitors.presence().at(kVisitor), std::vector<ConnHandle>{tab2.conn});
  tab2.conn->close();
  lobby::run_sweep(state);
  EXPECT_TRUE(state.visitors.presence().empty());
  EXPECT_TRUE(state.visitors.last_seen().empty());
}

TEST_F(Dispatch, StatusReplyRefusedIsSlowConnection) {
  Browser b;
  fill(b.conn);
  // Status needs room in the queue for its reply, like the other connection-level commands.
  EXPECT_EQ(text_of(run(b, cmd::Status{})), "Slow connection");
}

}  // namespace
}  // namespace qv::testing
