// Compatibility identity, commander names, settings validity and colour choice:
// the pure rules every room command builds on.
#include <gtest/gtest.h>

#include "lobby/identity.hpp"
#include "lobby/colors.hpp"
#include "lobby/seats.hpp"
#include "support/lobby_fixture.hpp"

namespace {

using qv::lobby::commander_name_valid;
using qv::lobby::identity_valid;
using qv::lobby::names_clash;

// Lower-case 64-character digests; every identity case except those changing a digest uses both,
// so a false result comes from the one part that was changed.
const std::string kEngine(64, 'e');
const std::string kData(64, 'd');

// Per the cases, "td" and "ra" take at most 11 bytes of ASCII, while "ts" takes UTF-8 up to 24
// bytes. In any game a name fails when it is empty, only whitespace (ASCII or ideographic), or
// holds a C0 control, DEL or a C1 control.
TEST(CommanderName, ByteLimitsAndCharactersPerGame) {
  struct Case {
    std::string game, name;
    bool valid;
  };
  // UTF-8 is written as escapes so the byte count is exact: "Zo\xC3\xAB" is three characters but
  // four bytes. It fails in "ra" only because it is not ASCII.
  const Case cases[] = {
      {"td", "Elevenbytes", true},             // 11 ASCII bytes: the classic engines' limit
      {"td", "Twelve_bytes", false},           // 12 bytes
      {"ts", "Twelve_bytes", true},
      {"ra", "Twelve_bytes", false},
      {"ts", std::string(24, 'n'), true},      // 24 bytes: the limit of every game
      {"ts", std::string(25, 'n'), false},
      {"ra", "Zo\xC3\xAB", false},             // accented letter: not ASCII
      {"ts", "Zo\xC3\xAB", true},
      {"ts", "", false},                       // blank
      {"td", "   ", false},
      {"ts", "\xE3\x80\x80", false},           // ideographic space only
      {"td", " Ann ", true},                   // kept as received, not trimmed
      {"td", "A\tB", false},                   // control character
      {"td", "A\x7F", false},                  // DEL
      {"ts", "A\xC2\x85", false},              // C1 control U+0085
      {"ts", "A\xC2\xA0" "B", true},           // no-break space inside a name is fine
  };
  // The streamed game and name label a failing case, and EXPECT lets the remaining cases still
  // run.
  for (const auto& c : cases)
    EXPECT_EQ(commander_name_valid(c.game, c.name), c.valid) << c.game << " '" << c.name << "'";
}

// The protocol must be exactly 1, and the game a lower-case known code, so "TD" and "xx" fail.
// Engine and data must be exactly 64 lower-case hex characters: 63 or 65 fail, and so do 'E'
// (upper case) and 'g' (not a hex digit).
TEST(CompatibilityIdentity, EachPartIsChecked) {
  struct Case {
    std::uint8_t protocol;
    std::string game, engine, data;
    bool valid;
  };
  const Case cases[] = {
      {1, "td", kEngine, kData, true},
      {2, "td", kEngine, kData, false},
      {0, "td", kEngine, kData, false},
      {1, "TD", kEngine, kData, false},
      {1, "xx", kEngine, kData, false},
      {1, "ra", std::string(63, 'e'), kData, false},
      {1, "ra", std::string(65, 'e'), kData, false},
      {1, "ra", std::string(64, 'E'), kData, false},  // upper case is not the id form
      {1, "ts", kEngine, std::string(64, 'g'), false},
  };
  // The name is fixed to "Ann", which is valid in every game, so only the four compatibility parts
  // decide. The protocol is cast to int so the message prints a number rather than a raw byte.
  for (const auto& c : cases)
    EXPECT_EQ(identity_valid(c.protocol, c.game, c.engine, c.data, "Ann"), c.valid)
        << int(c.protocol) << " " << c.game << " " << c.engine << " " << c.data;
}

// Only A-Z and a-z are folded together, so "Agent_7" matches "AGENT_7" while ë and Ë stay
// distinct. Names are compared untrimmed, so a trailing space makes them differ.
TEST(CommanderName, ClashFoldsOnlyAsciiLetters) {
  EXPECT_TRUE(names_clash("Tanya", "tANYA"));
  EXPECT_TRUE(names_clash("Agent_7", "AGENT_7"));
  EXPECT_FALSE(names_clash("Zo\xC3\xAB", "ZO\xC3\x8B"));  // ë / Ë are not folded
  EXPECT_FALSE(names_clash("Zoe", "Zo\xC3\xAB"));
  EXPECT_FALSE(names_clash("Ann", "Ann "));
}

// Each case copies the fixture's valid settings and changes one field, so a false result is caused
// by that field alone.
TEST(Settings, ValidityRules) {
  using qv::wire::BattleCode;
  using qv::wire::Settings;
  const Settings base = qv::testing::LobbyFixture::valid_settings();
  // A valid battle code that the battle cases vary one field at a time: version 1, game "td",
  // non-blank text, 2 minimum players and a 64-character lower-case hex kit.
  const BattleCode code{1, "td", "Sandbox run", 2, std::string(64, 'f')};
  auto with = [&](auto change) {
    Settings s = base;
    change(s);
    return s;
  };
  // Sets the map "SCM90000EA" together with the code before applying the change. The cases show
  // that map and a battle code must come together: either one alone fails.
  auto battle = [&](auto change) {
    return with([&](Settings& s) {
      s.map = "SCM90000EA";
      s.battle_code = code;
      // The optional was assigned just above, so dereferencing it here is valid.
      change(*s.battle_code);
    });
  };
  struct Case {
    const char* what;
    Settings settings;
    bool valid;
  };
  // Boundaries are tested in pairs: map 1 to 24 characters with no '-'; speed 6 passes, 7 fails;
  // credits 100 to 100000; units 1 to 12; AI 5 passes, 6 fails. Battle-code text passes at 64
  // characters and fails at 65; min players of 1 and 7 fail.
  const Case cases[] = {
      {"defaults", base, true},
      {"map 24 chars", with([](Settings& s) { s.map = std::string(24, 'M'); }), true},
      {"map 25 chars", with([](Settings& s) { s.map = std::string(25, 'M'); }), false},
      {"map empty", with([](Settings& s) { s.map = ""; }), false},
      {"map with '-'", with([](Settings& s) { s.map = "SCG-01"; }), false},
      {"battle map without code", with([](Settings& s) { s.map = "SCM90000EA"; }), false},
      {"battle code on battle map", battle([](BattleCode&) {}), true},
      {"battle code on other map", with([&](Settings& s) { s.battle_code = code; }), false},
      {"battle code version 2", battle([](BattleCode& b) { b.version = 2; }), false},
      {"battle code game ts", battle([](BattleCode& b) { b.game = "ts"; }), false},
      {"battle code game ra", battle([](BattleCode& b) { b.game = "ra"; }), true},
      {"battle code blank", battle([](BattleCode& b) { b.code = " \t "; }), false},
      {"battle code 64 chars", battle([](BattleCode& b) { b.code = std::string(64, 'c'); }), true},
      {"battle code 65 chars", battle([](BattleCode& b) { b.code = std::string(65, 'c'); }), false},
      // 64 four-byte characters: 256 bytes, within both limits.
      {"battle code 256 bytes", battle([](BattleCode& b) {
         // The code is cleared first because `battle` has already set the "Sandbox run" text. Then
         // U+1F600 is appended as four bytes, 64 times.
         b.code.clear();
         for (int i = 0; i < 64; ++i) b.code += "\xF0\x9F\x98\x80";
       }), true},
      {"battle code control char", battle([](BattleCode& b) { b.code = "a\nb"; }), false},
      {"battle code C1 char", battle([](BattleCode& b) { b.code = "a\xC2\x9B"; }), false},
      {"battle code 1 player", battle([](BattleCode& b) { b.min_players = 1; }), false},
      {"battle code 7 players", battle([](BattleCode& b) { b.min_players = 7; }), false},
      {"battle code kit upper", battle([](BattleCode& b) { b.kit = std::string(64, 'F'); }), false},
      {"hash upper case", with([](Settings& s) { s.map_hash = std::string(64, 'A'); }), false},
      {"hash 63", with([](Settings& s) { s.map_hash = std::string(63, 'a'); }), false},
      {"speed 6", with([](Settings& s) { s.game_speed = 6; }), true},
      {"speed 7", with([](Settings& s) { s.game_speed = 7; }), false},
      {"credits 99", with([](Settings& s) { s.credits = 99; }), false},
      {"credits 100", with([](Settings& s) { s.credits = 100; }), true},
      {"credits 100000", with([](Settings& s) { s.credits = 100000; }), true},
      {"credits 100001", with([](Settings& s) { s.credits = 100001; }), false},
      {"units 0", with([](Settings& s) { s.units = 0; }), false},
      {"units 12", with([](Settings& s) { s.units = 12; }), true},
      {"units 13", with([](Settings& s) { s.units = 13; }), false},
      {"ai 5", with([](Settings& s) { s.ai_players = 5; }), true},
      {"ai 6", with([](Settings& s) { s.ai_players = 6; }), false},
  };
  // `what` names the failing case.
  for (const auto& c : cases) EXPECT_EQ(qv::lobby::settings_valid(c.settings), c.valid) << c.what;
}

// In "ra" and "td" the chosen free colour is the one whose hue lies farthest from the nearest used
// hue, and the random byte only breaks ties.
TEST(ColorChoice, ClassicGamesPickTheFarthestHue) {
  using qv::lobby::choose_color;
  // Colour 2 (hue 0) in use: colour 5 (hue 170) is 170 degrees away, the most.
  for (int r = 0; r < 256; ++r) EXPECT_EQ(choose_color("ra", {2}, static_cast<std::uint8_t>(r)), 5);
  // Colour 0 (hue 60) in use: 1 (210) is 150 away, 5 (170) 110: always 1.
  EXPECT_EQ(choose_color("td", {0}, 7), 1);
  // Hues 60 and 210 in use: 2 (0) is 60 from 0, 3 (120) 60, 4 (30) 30, 5 (170) 40 ->
  // colours 2 and 3 tie and the random byte picks between them in ascending order.
  EXPECT_EQ(choose_color("td", {0, 1}, 0), 2);
  // Byte 0 gives the first of the two tied colours, byte 1 the second.
  EXPECT_EQ(choose_color("td", {0, 1}, 1), 3);
}

// "ts" ignores hue. An empty room of any game also picks purely by the byte among the free
// colours.
TEST(ColorChoice, TiberianSunAndEmptyRoomsPickAnyFreeColour) {
  using qv::lobby::choose_color;
  // Free colours of "ts" with 2 in use: 0 1 3 4 5, indexed by the byte modulo 5.
  const std::uint8_t expected[] = {0, 1, 3, 4, 5};
  // Bytes 0 to 9 wrap twice through the five free colours: for example, byte 7 gives 7 % 5 = 2,
  // which selects colour 3.
  for (std::uint8_t r = 0; r < 10; ++r) EXPECT_EQ(choose_color("ts", {2}, r), expected[r % 5]);
  // With nothing in use, all six colours are free, so the colour equals the byte modulo 6: byte 11
  // gives colour 5.
  for (std::uint8_t r = 0; r < 12; ++r) EXPECT_EQ(choose_color("ra", {}, r), r % 6);
  // With a single free colour, any byte, here 200, yields it.
  EXPECT_EQ(choose_color("ra", {0, 1, 2, 3, 4}, 200), 5);
}

// The join tests agree: side 6 is accepted in "ra", and side 2 is refused in "td".
TEST(SideLimit, PerGame) {
  EXPECT_EQ(qv::lobby::side_limit("ra"), 6);
  EXPECT_EQ(qv::lobby::side_limit("td"), 1);
  EXPECT_EQ(qv::lobby::side_limit("ts"), 1);
}

}  // namespace
