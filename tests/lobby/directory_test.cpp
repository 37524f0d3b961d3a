// `lookup` and `list`: finding rooms without a seat.
#include "lobby_test.hpp"

namespace qv::testing {
namespace {

namespace cmd = wire::cmd;
using Directory = LobbyTest;

// Tests lookup, which describes one room by its code, and list, which returns the public lobby
// rooms that match the asker's protocol, game, engine and data identity. Neither command needs a
// seat. Rooms are made with the fixture helpers and then changed directly in state, to reach
// phases and hosts that commands would not produce quickly.
TEST_F(Directory, LookupAnswersForAnyPhaseWithoutASeat) {
  Browser host, guest, asker;
  const std::string code = open_room(host, "Host");
  take_seat(guest, code, "Guest");
  room(code).phase = lobby::Phase::playing;
  ASSERT_EQ(text_of(run(asker, cmd::Lookup{code})), "<ok>");
  auto info = last_event(asker.conn, "room_info");
  ASSERT_TRUE(info);
  std::vector<std::string> keys;
  // The object must hold exactly these keys, in this sorted order, with no room code or player
  // names among them.
  for (const auto& m : *info) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"capacity", "data", "engine", "game", "host", "phase", "players",
                                             "settings", "type"}));
  EXPECT_EQ(info->at("host"), "Host");
  EXPECT_EQ(info->at("phase"), "playing");
  EXPECT_EQ(num(info->at("players")), 2);
  EXPECT_EQ(num(info->at("capacity")), 6);
}

TEST_F(Directory, LookupOfAMissingHostSaysCommander) {
  Browser host, asker;
  const std::string code = open_room(host, "Host");
  // No seat 9 was ever given, so the host name falls back to "Commander".
  room(code).host = 9;  // a host seat that is gone
  ASSERT_EQ(text_of(run(asker, cmd::Lookup{code})), "<ok>");
  EXPECT_EQ(last_event(asker.conn, "room_info")->at("host"), "Commander");
}

TEST_F(Directory, LookupErrors) {
  Browser host, asker;
  const std::string code = open_room(host);
  EXPECT_EQ(text_of(run(asker, cmd::Lookup{"0123456789abcdef0123456789abcdef"})), "Room not found");
  ASSERT_EQ(text_of(run(host, cmd::Leave{})), "<ok>");
  EXPECT_EQ(text_of(run(asker, cmd::Lookup{code})), "Room not found");
  // With the asker's queue full, a lookup that would succeed fails on its reply. The fresh live
  // room keeps the not-found check from answering first.
  fill(asker.conn);
  Browser other;
  const std::string live = open_room(other);
  EXPECT_EQ(text_of(run(asker, cmd::Lookup{live})), "Slow connection");
}

TEST_F(Directory, ListShowsOnlyOpenPublicLobbiesOfTheSameBuild) {
  // Publish takes the public flag and a capacity; a capacity of 2 lets one guest fill a room.
  auto publish = [&](Browser& b, std::uint64_t capacity = 6) {
    ASSERT_EQ(text_of(run(b, cmd::Publish{true, capacity})), "<ok>");
  };
  // Of the seven rooms, five each break one listing rule: private, full, playing, another engine,
  // another game. Only shown and battle are listed.
  Browser shown, priv, full_host, full_guest, playing, other_engine, other_game, battle;
  const std::string shown_code = open_room(shown, "Shown");
  publish(shown);
  open_room(priv, "Private");
  const std::string full = open_room(full_host, "Full");
  publish(full_host, 2);
  take_seat(full_guest, full, "Guest");
  const std::string started = open_room(playing, "Playing");
  publish(playing);
  room(started).phase = lobby::Phase::playing;
  auto other = create_command("Engine");
  other.engine = std::string(64, '0');
  ASSERT_EQ(text_of(run(other_engine, other)), "<ok>");
  publish(other_engine);
  ASSERT_EQ(text_of(run(other_game, create_command("Ts", "ts"))), "<ok>");
  publish(other_game);
  auto with_code = create_command("Battle");
  with_code.settings.map = "SCM90000EA";
  with_code.settings.battle_code = wire::BattleCode{1, "td", "go", 2, std::string(64, 'f')};
  ASSERT_EQ(text_of(run(battle, with_code)), "<ok>");
  const std::string battle_code = battle.seat->room;
  publish(battle);

  Browser asker;
  ASSERT_EQ(text_of(run(asker, cmd::List{1, "td", engine_id(), data_id()})), "<ok>");
  auto listed = last_event(asker.conn, "rooms");
  ASSERT_TRUE(listed);
  std::map<std::string, boost::json::object> by_code;
  // Indexing by room code keeps the checks independent of the listing's order.
  for (const auto& r : listed->at("rooms").as_array()) by_code[std::string(r.at("room").as_string())] = r.as_object();
  ASSERT_EQ(by_code.size(), 2u);
  const auto& s = by_code.at(shown_code);
  EXPECT_EQ(s.at("host"), "Shown");
  EXPECT_EQ(num(s.at("players")), 1);
  EXPECT_EQ(num(s.at("capacity")), 6);
  // map comes from create_command's settings; battleCode is null unless the room was created with
  // one.
  EXPECT_EQ(s.at("map"), "SCG01EA");
  EXPECT_EQ(s.at("battleCode"), nullptr);
  EXPECT_EQ(by_code.at(battle_code).at("battleCode").at("code"), "go");

  // Un-publishing takes a room off the list again.
  ASSERT_EQ(text_of(run(shown, cmd::Publish{false, 6})), "<ok>");
  ASSERT_EQ(text_of(run(asker, cmd::List{1, "td", engine_id(), data_id()})), "<ok>");
  EXPECT_EQ(last_event(asker.conn, "rooms")->at("rooms").as_array().size(), 1u);
}

TEST_F(Directory, ListIdentityErrors) {
  Browser asker;
  const cmd::List bad[] = {
      {2, "td", engine_id(), data_id()},
      {1, "cnc", engine_id(), data_id()},
      {1, "td", std::string(64, 'E'), data_id()},
      {1, "td", engine_id(), ""},
  };
  // Each entry changes one identity field: protocol, game, upper-case engine, or empty data.
  for (const auto& c : bad) EXPECT_EQ(text_of(run(asker, c)), "Invalid compatibility identity") << c.game;
  EXPECT_TRUE(drain(asker.conn).empty());
}

}  // namespace
}  // namespace qv::testing
