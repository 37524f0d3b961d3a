// Lobby chat inside a room and mission chat between browsers on the same mission.
#include "lobby/chat.hpp"
#include "lobby/resume.hpp"
#include "status/status_fixture.hpp"

using namespace std::chrono_literals;
using qv::ConnHandle;
using qv::testing::room_code;
using qv::testing::StatusTest;
using qv::testing::visitor_id;
namespace json = boost::json;

namespace {

// Exercises the two chat commands against a StatusTest fixture, whose clock, connections and
// outbound queues the tests read back. LobbyChatTest seats the sender connection as player 2,
// named Kane, in a three-player room and sends through handle_chat. Messages reach the connected
// players of that room, the sender included, at most one per second per player. MissionChatTest
// gives visitors single-player activity reports and sends through handle_mission_chat, which
// reaches the records on the same game and mission. In both, a refused message is sent to no one
// and does not start the one-second wait.
struct LobbyChatTest : StatusTest {
  std::string code = room_code(1);
  qv::lobby::Room* room = nullptr;
  qv::lobby::Seat seat;
  ConnHandle sender;

  void SetUp() override {
    room = &add_room(code, "td", 3);
    // The seat names a room code and player id, and chat passes only while the sender is still
    // that player's owner.
    seat = qv::lobby::SeatBinding{code, 2};
    sender = room->players.at(2).owner;
    room->players.at(2).name = "Kane";
  }
  qv::lobby::Result chat(const std::string& text) {
    return qv::lobby::handle_chat(state, seat, sender, qv::wire::cmd::Chat{text});
  }
  ConnHandle owner(std::uint16_t id) { return room->players.at(id).owner; }
  // Counts only chat events in a connection's queue, so status and other pushes do not change the
  // count.
  static int chats(const ConnHandle& c) {
    int n = 0;
    for (const auto& t : texts(c)) n += json::parse(t).at("type") == "chat" ? 1 : 0;
    return n;
  }
};

TEST_F(LobbyChatTest, ChecksInOrder) {
  struct Case {
    const char* what;
    void (*change)(LobbyChatTest&);
    std::string text;
    std::string_view error;
  };
  // Cases are listed in the order the checks run, and each case passes every earlier check. From
  // the match-started case on, cases send an empty text, so getting the room or seat error and not
  // the text error shows that those checks come first. A disconnected seat and a seat owned by
  // another connection give the same error.
  const Case cases[] = {
      {"no seat", [](LobbyChatTest& t) { t.seat.reset(); }, "hi", "Join a room first"},
      {"room closed", [](LobbyChatTest& t) { t.state.rooms.clear(); }, "hi", "Room has closed"},
      {"match started", [](LobbyChatTest& t) { t.room->phase = qv::lobby::Phase::playing; }, "",
       "Lobby chat is only available before the match starts"},
      {"player removed", [](LobbyChatTest& t) { t.room->players.erase(2); }, "", "You are no longer in this room"},
      {"seat disconnected", [](LobbyChatTest& t) { t.room->players.at(2).disconnected_at = t.clock.now(); }, "",
       "Connection no longer owns this player"},
      {"seat taken over", [](LobbyChatTest& t) { t.room->players.at(2).owner = t.connection(); }, "",
       "Connection no longer owns this player"},
      {"empty text", [](LobbyChatTest&) {}, "", "Chat messages must contain 1–300 characters on one line"},
      {"blank text", [](LobbyChatTest&) {}, "   ", "Chat messages must contain 1–300 characters on one line"},
      {"two lines", [](LobbyChatTest&) {}, "a\nb", "Chat messages must contain 1–300 characters on one line"},
      {"301 characters", [](LobbyChatTest&) {}, std::string(301, 'x'),
       "Chat messages must contain 1–300 characters on one line"},
  };
  for (const auto& c : cases) {
    // Each case rebuilds the room from scratch so no change from an earlier case carries over. In
    // the room-closed case no room is found, and the per-player checks are skipped.
    state.rooms.clear();
    SetUp();
    c.change(*this);
    EXPECT_EQ(chat(c.text), c.error) << c.what;
    if (auto* r = state.rooms.find(code))
      for (auto& [id, p] : r->players) {
        // No player may have anything queued, and no chat time may have been recorded.
        EXPECT_TRUE(drain(p.owner).empty()) << c.what;
        EXPECT_FALSE(p.last_chat_at) << c.what;
      }
  }
}

TEST_F(LobbyChatTest, TrimmedMessageReachesConnectedPlayersIncludingTheSender) {
  room->players.at(3).disconnected_at = clock.now();
  // Surrounding spaces are trimmed, and the event carries the seat's name with its player id as
  // peer.
  ASSERT_EQ(chat("  say \"hé\"  "), qv::lobby::kOk);
  const auto first = drain(owner(1));
  const auto own = drain(sender);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(*own[0].data, R"({"name":"Kane","peer":2,"text":"say \"hé\"","type":"chat"})");
  EXPECT_EQ(first[0].data, own[0].data);  // one shared text
  EXPECT_TRUE(drain(owner(3)).empty());
}

TEST_F(LobbyChatTest, FullQueueOfOneReceiverDoesNotStopTheOthers) {
  // Player 1's queue is filled to capacity first, so its copy of the chat cannot be queued.
  for (std::size_t i = 0; i < qv::OutboundQueue::kCapacity; ++i)
    ASSERT_TRUE(qv::queue_message(owner(1), qv::Message::text(qv::make_payload("x"))));
  EXPECT_EQ(chat("hello"), qv::lobby::kOk);
  EXPECT_EQ(chats(sender), 1);
  EXPECT_EQ(chats(owner(3)), 1);
  EXPECT_FALSE(room->players.at(1).disconnected_at);  // a missed line changes nothing
}

TEST_F(LobbyChatTest, OneMessagePerSecond) {
  ASSERT_EQ(chat("one"), qv::lobby::kOk);
  clock.advance(900ms);
  EXPECT_EQ(chat("two"), "Please wait a moment before sending another message");
  clock.advance(100ms);  // 1.0 s after the accepted message; the refusal did not move it
  EXPECT_EQ(chat("three"), qv::lobby::kOk);
  EXPECT_EQ(chats(owner(1)), 2);
  // Each player waits for itself.
  seat = qv::lobby::SeatBinding{code, 1};
  sender = owner(1);
  EXPECT_EQ(chat("other"), qv::lobby::kOk);
}

TEST_F(LobbyChatTest, RefusedMessageDoesNotStartTheWait) {
  // 1201 characters is refused like any text over 300, and the refusal leaves no wait, so the next
  // message passes at once.
  ASSERT_EQ(chat(std::string(1201, 'x')), "Chat messages must contain 1–300 characters on one line");
  EXPECT_EQ(chat("fine"), qv::lobby::kOk);
}

TEST_F(LobbyChatTest, DisconnectedPlayerHearsAgainAfterResume) {
  auto& lost = room->players.at(3);
  lost.disconnected_at = clock.now();
  ASSERT_EQ(chat("while away"), qv::lobby::kOk);
  EXPECT_EQ(chats(lost.owner), 0);

  // A new connection reclaims seat 3 with that player's resume token. Its resume replies are
  // drained, and the clock is moved one second so that the sender's wait from the first chat has
  // passed.
  const ConnHandle reloaded = connection();
  qv::lobby::Seat reloaded_seat;
  ASSERT_EQ(qv::lobby::handle_resume(state, reloaded_seat, reloaded,
                                     qv::wire::cmd::Resume{code, 3, lost.resume_token, std::nullopt}),
            qv::lobby::kOk);
  drain(reloaded);
  clock.advance(1s);
  ASSERT_EQ(chat("welcome back"), qv::lobby::kOk);
  EXPECT_EQ(chats(reloaded), 1);
}

struct MissionChatTest : StatusTest {
  ConnHandle player(int visitor, std::optional<std::string> game, std::string mission) {
    ConnHandle c = present(visitor_id(visitor));
    // Each player reports single-player activity with a game and a mission. Its status pushes are
    // then drained, so only chat remains in its queue.
    EXPECT_EQ(report(c, "singleplayer", std::move(game), std::move(mission)), qv::lobby::kOk);
    drain(c);
    return c;
  }
  qv::lobby::Result say(const ConnHandle& c, const std::string& text, const std::string& name = "Nod") {
    return qv::lobby::handle_mission_chat(state, c, qv::wire::cmd::MissionChat{name, text});
  }
  // Collects the text of each mission_chat event and skips all others.
  static std::vector<std::string> lines(const ConnHandle& c) {
    std::vector<std::string> out;
    for (const auto& t : texts(c)) {
      const auto e = json::parse(t).as_object();
      if (e.at("type") == "mission_chat") out.emplace_back(e.at("text").as_string());
    }
    return out;
  }
};

TEST_F(MissionChatTest, ReachesTheSameMissionOfTheSameGameOnly) {
  // scg01ea.ini, SCG01EA and Scg01ea.Ini.ini count as the same mission, echoed as SCG01EA: case is
  // ignored and trailing .ini suffixes are dropped. A different game, a different mission or
  // editor activity on the same mission receives nothing.
  const ConnHandle a = player(1, "td", "scg01ea.ini");
  const ConnHandle b = player(2, "td", "SCG01EA");
  const ConnHandle c = player(3, "td", "Scg01ea.Ini.ini");
  const ConnHandle other_game = player(4, "ra", "scg01ea");
  const ConnHandle other_mission = player(5, "td", "scg02ea");
  const ConnHandle editing = present(visitor_id(6));
  ASSERT_EQ(report(editing, "editor", "td", "scg01ea"), qv::lobby::kOk);
  for (const auto& conn : {a, b, c, other_game, other_mission, editing}) drain(conn);  // status pushes

  // The text is trimmed, but the name is sent as given, surrounding spaces included.
  ASSERT_EQ(say(a, "  anyone there? ", "  GDI  "), qv::lobby::kOk);
  const auto own = texts(a);
  ASSERT_EQ(own.size(), 1u);
  EXPECT_EQ(own[0], R"({"game":"td","mission":"SCG01EA","name":"  GDI  ","text":"anyone there?","type":"mission_chat"})");
  EXPECT_EQ(lines(b), std::vector<std::string>{"anyone there?"});
  EXPECT_EQ(lines(c), std::vector<std::string>{"anyone there?"});
  EXPECT_TRUE(lines(other_game).empty());
  EXPECT_TRUE(lines(other_mission).empty());
  EXPECT_TRUE(lines(editing).empty());
}

TEST_F(MissionChatTest, Refusals) {
  const ConnHandle launcher = present(visitor_id(1));
  ASSERT_EQ(report(launcher, "launcher"), qv::lobby::kOk);
  const ConnHandle no_mission = present(visitor_id(2));
  ASSERT_EQ(report(no_mission, "singleplayer", "ts"), qv::lobby::kOk);
  const ConnHandle playing = player(3, "td", "scg01ea");
  const ConnHandle unreported = present(visitor_id(4));

  struct Case {
    const char* what;
    ConnHandle caller;
    std::string name, text;
    std::string_view error;
  };
  // Name and text are validated first, even for a connection with no activity record. A 25-byte
  // name is refused, as are blank names and names with control characters. After validation, a
  // missing record and a record without a current single-player mission give different errors.
  const Case cases[] = {
      {"name of 25 bytes", playing, std::string(25, 'n'), "hi", "Invalid mission chat message"},
      {"blank name", playing, "  ", "hi", "Invalid mission chat message"},
      {"empty name", playing, "", "hi", "Invalid mission chat message"},
      {"name with a control character", playing, "N\x07", "hi", "Invalid mission chat message"},
      {"blank text", playing, "Nod", " ", "Invalid mission chat message"},
      {"text on two lines", playing, "Nod", "a\nb", "Invalid mission chat message"},
      {"bad text before missing record", unreported, "Nod", "", "Invalid mission chat message"},
      {"no activity record", unreported, "Nod", "hi", "Start a single-player mission before chatting"},
      {"launcher", launcher, "Nod", "hi", "Mission chat requires a current single-player mission"},
      {"no mission", no_mission, "Nod", "hi", "Mission chat requires a current single-player mission"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(say(c.caller, c.text, c.name), c.error) << c.what;
    EXPECT_TRUE(lines(playing).empty()) << c.what;
  }
  // No refusal recorded a send time on the mission player's record.
  EXPECT_FALSE(state.visitors.activity().at(visitor_id(3)).front().last_mission_chat_at);
}

TEST_F(MissionChatTest, SenderMayBe25SecondsStaleRecipientsMustBeYounger) {
  // Record ages count from the report made in player(), so the clock moves between calls set how
  // stale each record is.
  const ConnHandle sender = player(1, "ts", "m1");
  clock.advance(500ms);
  const ConnHandle fresh = player(2, "ts", "m1");
  clock.advance(24s + 400ms);
  const ConnHandle fresher = player(3, "ts", "m1");
  // sender 24.9 s, fresh 24.4 s, fresher 0 s
  ASSERT_EQ(say(fresher, "a"), qv::lobby::kOk);
  EXPECT_EQ(lines(sender).size(), 1u);
  EXPECT_EQ(lines(fresh).size(), 1u);
  EXPECT_EQ(lines(fresher).size(), 1u);

  clock.advance(600ms);  // sender 25.5 s, fresh 25.0 s
  // A sender whose record is older than 25 s is refused as though it had no current mission.
  EXPECT_EQ(say(sender, "b"), "Mission chat requires a current single-player mission");
  ASSERT_EQ(say(fresh, "c"), qv::lobby::kOk);  // exactly 25.000 s still passes
  EXPECT_TRUE(lines(fresh).empty());  // 25 whole seconds: skipped, even as the sender
  EXPECT_TRUE(lines(sender).empty());
  EXPECT_EQ(lines(fresher), std::vector<std::string>{"c"});
}

TEST_F(MissionChatTest, OneMessagePerSecondPerRecord) {
  const ConnHandle a = player(1, "td", "m");
  const ConnHandle b = player(2, "td", "m");
  ASSERT_EQ(say(a, "one"), qv::lobby::kOk);
  clock.advance(900ms);
  EXPECT_EQ(say(a, "two"), "Please wait a moment before sending another message");
  // The wait belongs to a's record, so b may send within a's second.
  EXPECT_EQ(say(b, "other"), qv::lobby::kOk);
  clock.advance(100ms);
  EXPECT_EQ(say(a, "three"), qv::lobby::kOk);
  // Accepted messages reach every matching record, the sender's included, so b sees a's two
  // accepted messages with its own in between.
  EXPECT_EQ(lines(b), (std::vector<std::string>{"one", "other", "three"}));

  // A refused message does not start the wait.
  clock.advance(5s);
  ASSERT_EQ(report(a, "singleplayer", "td", "m"), qv::lobby::kOk);
  ASSERT_EQ(say(a, "x\ny"), "Invalid mission chat message");
  EXPECT_EQ(say(a, "fine"), qv::lobby::kOk);
}

}  // namespace
