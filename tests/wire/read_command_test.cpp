// Which control messages the reader accepts, and what it reads from them.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include <string>
#include <variant>

#include "wire/command.hpp"

namespace qv::wire {
namespace {

// Every required settings member appears here, and none of the optional ones: aiPlayers, voice and
// battleCode are left out. Tests can add an optional member with settings_with, or repeat a
// required one, to see how the reader treats it.
const std::string kSettings =
    R"({"map":"m","mapHash":"h","gameSpeed":3,"credits":5000,"units":1,"bases":true,"crates":false,"tiberium":true})";
// A battle code object holding the five members the reader requires: version, game, code,
// minPlayers and kit. The cases show that leaving out kit, adding a sixth member, giving version
// 256 or putting an object where a string belongs makes the whole command refused.
const std::string kBattleCode = R"({"version":1,"game":"td","code":"c","minPlayers":2,"kit":"k"})";

// Cuts the closing brace off kSettings and appends a comma, extra and a new brace, so extra must
// be one or more complete "name":value members. For example, settings_with(R"("voice":false)")
// ends with ,"tiberium":true,"voice":false}. Passing a name that kSettings already has produces a
// duplicate member, which the repeated-member case relies on.
std::string settings_with(const std::string& extra) {
  return kSettings.substr(0, kSettings.size() - 1) + "," + extra + "}";
}
// The settings text is pasted in unchecked as the only other member, so non-object forms such as
// an array can be tried. Each test that uses it finds the parsed value in the cmd::Configure
// alternative.
std::string configure(const std::string& settings) {
  return R"({"type":"configure","settings":)" + settings + "}";
}
// Builds a create command with every required member. extra goes right after the settings object
// and before the final brace, so it must begin with a comma, as in create(R"(,"room":null)").
// create("") is the smallest create the reader accepts.
std::string create(const std::string& extra) {
  return R"({"type":"create","protocol":1,"game":"td","engine":"e","data":"d","name":"n","settings":)" + kSettings +
         extra + "}";
}
// Left without its closing brace so that callers can append optional members such as ,"side":null
// and then close the object with "}".
const std::string kJoin = R"({"type":"join","protocol":1,"room":"r","game":"td","engine":"e","data":"d","name":"n")";
// The games member is inserted as raw JSON text, so tests can try an empty array, an object, or
// array elements that are not objects.
std::string quick(const std::string& games) {
  return R"({"type":"quick_queue","visitor":"v","name":"n","games":)" + games + "}";
}
// Writes `levels` opening brackets and then as many closing ones. A value of 126 gives a total
// depth of 127, which the table accepts, while 127 gives 128, which is refused.
std::string voice_signal_nested(int levels) {
  // The message object is the first level; the signal adds `levels` more.
  return R"({"type":"voice","to":1,"signal":)" + std::string(levels, '[') + std::string(levels, ']') + "}";
}
// Pads the chat text with 'x' so the whole message is exactly `total` bytes long. head is 23 bytes
// and tail is 2, so 14000 gives 13975 x's. total must be at least 25, because the length is
// computed with unsigned subtraction.
std::string chat_of_size(std::size_t total) {
  const std::string head = R"({"type":"chat","text":")";
  const std::string tail = R"("})";
  return head + std::string(total - head.size() - tail.size(), 'x') + tail;
}

// One row of the table: a label printed on failure, the complete message text, and whether
// read_command must return a value for it. Only acceptance is checked here; what was read is
// checked in the later tests.
struct Case {
  std::string name;
  std::string text;
  bool accepted;
};

// Each row is read on its own. The rules the rows pin down include these: an integer must be plain
// digits that fit the field, so color 255 passes and 256 fails, and 1.0, 1e2 and -0 all fail. The
// depth limit counts the message object itself and also applies inside members the reader ignores.
// A duplicate member is refused unless the command has no fields and the duplicate is not "type".
const Case kCases[] = {
    // Commands without fields ignore every other member.
    {"status alone", R"({"type":"status"})", true},
    {"status with extra members", R"({"type":"status","room":"x","n":[1,{"a":null}],"type2":-1.5e3})", true},
    {"status with a repeated other member", R"({"type":"status","x":1,"x":2})", true},
    {"status with a bad settings member", R"({"type":"status","settings":{"mode":1}})", true},
    {"status after an ignored member", R"({"settings":7,"type":"status"})", true},
    {"capabilities, voice_config, start, leave, end",
     R"({"type":"capabilities"})", true},
    {"leave with extra", R"({"type":"leave","a":{}})", true},
    // Member order and membership.
    {"chat", R"({"type":"chat","text":"hi"})", true},
    {"chat with type last", R"({"text":"hi","type":"chat"})", true},
    {"chat with room", R"({"type":"chat","text":"hi","room":"r"})", false},
    {"chat with an unknown member", R"({"type":"chat","text":"hi","x":null})", false},
    {"chat with text twice", R"({"type":"chat","text":"a","text":"b"})", false},
    {"chat without text", R"({"type":"chat"})", false},
    {"chat with a number as text", R"({"type":"chat","text":5})", false},
    {"chat with null text", R"({"type":"chat","text":null})", false},
    // The type itself.
    {"type in another case", R"({"type":"Chat","text":"hi"})", false},
    {"type with a trailing space", R"({"type":"chat ","text":"hi"})", false},
    {"type twice, same name", R"({"type":"status","type":"status"})", false},
    {"type twice, two names", R"({"type":"chat","text":"a","type":"status"})", false},
    {"type missing", R"({"text":"hi"})", false},
    {"type not a string", R"({"type":17})", false},
    {"type null", R"({"type":null})", false},
    {"type an object", R"({"type":{"a":"status"}})", false},
    {"unknown type", R"({"type":"teleport"})", false},
    {"type spelt with an escape", R"({"type":"st\u0061tus"})", true},
    // Integers: digits only, within the width.
    {"player side 0 color 255", R"({"type":"player","side":0,"color":255})", true},
    {"player color 256", R"({"type":"player","side":0,"color":256})", false},
    {"player side 1.0", R"({"type":"player","side":1.0,"color":0})", false},
    {"player side 1e2", R"({"type":"player","side":1e2,"color":0})", false},
    {"player side -0", R"({"type":"player","side":-0,"color":0})", false},
    {"player side -1", R"({"type":"player","side":-1,"color":0})", false},
    {"player side as a string", R"({"type":"player","side":"1","color":0})", false},
    {"player side null", R"({"type":"player","side":null,"color":0})", false},
    {"player side missing", R"({"type":"player","color":0})", false},
    {"transport received 4294967295", R"({"type":"transport","received":4294967295,"replay":false,"probe":0})", true},
    {"transport received 4294967296", R"({"type":"transport","received":4294967296,"replay":false,"probe":0})", false},
    {"transport replay as 0", R"({"type":"transport","received":1,"replay":0,"probe":0})", false},
    {"voice to 65535", R"({"type":"voice","to":65535,"signal":{}})", true},
    {"voice to 65536", R"({"type":"voice","to":65536,"signal":{}})", false},
    {"publish capacity 18446744073709551615", R"({"type":"publish","public":true,"capacity":18446744073709551615})", true},
    {"publish capacity 18446744073709551616", R"({"type":"publish","public":true,"capacity":18446744073709551616})", false},
    {"publish capacity 9223372036854775808", R"({"type":"publish","public":false,"capacity":9223372036854775808})", true},
    // Optional members.
    {"join without side and color", kJoin + "}", true},
    {"join with side null", kJoin + R"(,"side":null})", true},
    {"join with side 256", kJoin + R"(,"side":256})", false},
    {"join without name", R"({"type":"join","protocol":1,"room":"r","game":"td","engine":"e","data":"d"})", false},
    {"create", create(""), true},
    {"create with room null", create(R"(,"room":null)"), true},
    {"create with room a number", create(R"(,"room":1)"), false},
    {"create without settings",
     R"({"type":"create","protocol":1,"game":"td","engine":"e","data":"d","name":"n"})", false},
    {"create with settings null",
     R"({"type":"create","protocol":1,"game":"td","engine":"e","data":"d","name":"n","settings":null})", false},
    {"create with settings twice", create(R"(,"settings":)" + kSettings), false},
    {"voice with signal null", R"({"type":"voice","to":1,"signal":null})", true},
    {"voice without signal", R"({"type":"voice","to":1})", false},
    {"voice with signal twice", R"({"type":"voice","to":1,"signal":1,"signal":2})", false},
    {"voice signal out of double range", R"({"type":"voice","to":1,"signal":{"x":1e400}})", false},
    {"resume without match_id", R"({"type":"resume","room":"r","peer":2,"token":"t"})", true},
    {"resume with match_id null", R"({"type":"resume","room":"r","peer":2,"token":"t","match_id":null})", true},
    {"activity, launcher without game", R"({"type":"activity","mode":"launcher"})", true},
    {"activity with game null", R"({"type":"activity","mode":"launcher","game":null,"mission":null})", true},
    {"activity without mode", R"({"type":"activity","game":"td"})", false},
    {"empty strings are read", R"({"type":"presence","visitor":""})", true},
    // Settings and battle code.
    {"settings minimal", configure(kSettings), true},
    {"settings with aiPlayers null", configure(settings_with(R"("aiPlayers":null)")), false},
    {"settings with voice null", configure(settings_with(R"("voice":null)")), false},
    {"settings with aiPlayers 255 and voice false", configure(settings_with(R"("aiPlayers":255,"voice":false)")), true},
    {"settings with aiPlayers 256", configure(settings_with(R"("aiPlayers":256)")), false},
    {"settings with credits 4294967296", configure(settings_with(R"("credits":4294967296)")), false},
    {"settings with an extra member", configure(settings_with(R"("mode":"x")")), false},
    {"settings with a repeated member", configure(settings_with(R"("map":"m2")")), false},
    {"settings without map", configure(R"({"mapHash":"h","gameSpeed":3,"credits":5000,"units":1,"bases":true,"crates":false,"tiberium":true})"), false},
    {"settings as an array", configure(R"(["m","h",3,5000,1,0,true,false,true,true])"), false},
    {"settings with battleCode null", configure(settings_with(R"("battleCode":null)")), true},
    {"settings with battle code", configure(settings_with(R"("battleCode":)" + kBattleCode)), true},
    {"battle code with an extra member",
     configure(settings_with(R"("battleCode":{"version":1,"game":"td","code":"c","minPlayers":2,"kit":"k","x":1})")), false},
    {"battle code without kit",
     configure(settings_with(R"("battleCode":{"version":1,"game":"td","code":"c","minPlayers":2})")), false},
    {"battle code with version 256",
     configure(settings_with(R"("battleCode":{"version":256,"game":"td","code":"c","minPlayers":2,"kit":"k"})")), false},
    {"battle code as a string", configure(settings_with(R"("battleCode":"c")")), false},
    {"battle code with a nested object",
     configure(settings_with(R"("battleCode":{"version":1,"game":{},"code":"c","minPlayers":2,"kit":"k"})")), false},
    // Quick-match lists.
    {"quick game with empty maps", quick(R"([{"game":"td","engine":"e","data":"d","maps":[]}])"), true},
    {"quick game with maps", quick(R"([{"game":"td","engine":"e","data":"d","maps":[{"id":"a","hash":"b"}]}])"), true},
    {"no quick games", quick("[]"), true},
    {"quick game with maps an object", quick(R"([{"game":"td","engine":"e","data":"d","maps":{}}])"), false},
    {"quick map without hash", quick(R"([{"game":"td","engine":"e","data":"d","maps":[{"id":"a"}]}])"), false},
    {"quick map with an extra member",
     quick(R"([{"game":"td","engine":"e","data":"d","maps":[{"id":"a","hash":"b","c":"d"}]}])"), false},
    {"quick game without data", quick(R"([{"game":"td","engine":"e","maps":[]}])"), false},
    {"quick game element not an object", quick(R"(["td"])"), false},
    {"games an object", quick(R"({"game":"td"})"), false},
    // Whole-text rules.
    {"whitespace around, final line feed", " \t\r\n{\"type\":\"status\"}\n", true},
    {"trailing character", R"({"type":"status"}x)", false},
    {"second object", R"({"type":"status"}{"type":"status"})", false},
    {"empty text", "", false},
    {"only whitespace", " \n", false},
    {"not an object", R"("status")", false},
    {"positional array form", R"(["chat","hi"])", false},
    {"truncated", R"({"type":"status")", false},
    {"trailing comma", R"({"type":"status",})", false},
    {"comment", R"({"type":"status"/* c */})", false},
    {"single quotes", R"({'type':'status'})", false},
    {"no-break space around", "\xC2\xA0{\"type\":\"status\"}", false},
    {"text of exactly 14000 bytes", chat_of_size(14000), true},
    {"nesting 127 levels", voice_signal_nested(126), true},
    {"nesting 128 levels", voice_signal_nested(127), false},
    {"nesting 128 levels in an ignored member", R"({"type":"status","x":)" + std::string(127, '[') + std::string(127, ']') + "}", false},
    // Strings follow RFC 8259.
    {"all escapes", R"({"type":"chat","text":"\"\\\/\b\f\n\r\t\u00e9\u0000"})", true},
    {"surrogate pair", R"({"type":"chat","text":"\ud83d\ude00"})", true},
    {"lone high surrogate", R"({"type":"chat","text":"\ud800"})", false},
    {"lone low surrogate", R"({"type":"chat","text":"\udc00"})", false},
    {"reversed surrogates", R"({"type":"chat","text":"\ude00\ud83d"})", false},
    {"raw control character", "{\"type\":\"chat\",\"text\":\"a\x01b\"}", false},
    {"raw line feed in a string", "{\"type\":\"chat\",\"text\":\"a\nb\"}", false},
    {"invalid UTF-8", "{\"type\":\"chat\",\"text\":\"\xFF\"}", false},
    {"overlong UTF-8", "{\"type\":\"chat\",\"text\":\"\xC0\xAF\"}", false},
    {"unknown escape", R"({"type":"chat","text":"\q"})", false},
};

// EXPECT_EQ is used instead of ASSERT_EQ, so one run reports every row whose acceptance is wrong,
// not just the first. Each failure prints the row's label and its exact text.
TEST(ReadCommand, AcceptsAndRejectsByForm) {
  for (const auto& c : kCases) {
    EXPECT_EQ(read_command(c.text).has_value(), c.accepted) << c.name << ": " << c.text;
  }
}

// Pairs the smallest valid message of each command type with the variant index read_command must
// yield for it. The indices run from 0 to 22 in a fixed order, so adding, removing or reordering
// an alternative breaks this table.
TEST(ReadCommand, EveryTypeNameMapsToItsAlternative) {
  const std::pair<std::string, std::size_t> kTypes[] = {
      {R"({"type":"capabilities"})", 0},
      {R"({"type":"presence","visitor":"v"})", 1},
      {R"({"type":"activity","mode":"launcher"})", 2},
      {R"({"type":"chat","text":"t"})", 3},
      {R"({"type":"mission_chat","name":"n","text":"t"})", 4},
      {quick("[]"), 5},
      {R"({"type":"transport","received":1,"replay":true,"probe":2})", 6},
      {R"({"type":"voice_config"})", 7},
      {R"({"type":"voice","to":1,"signal":{}})", 8},
      {R"({"type":"resume","room":"r","peer":2,"token":"t"})", 9},
      {create(""), 10},
      {kJoin + "}", 11},
      {configure(kSettings), 12},
      {R"({"type":"player","side":1,"color":2})", 13},
      {R"({"type":"ready","ready":true,"map_hash":"h"})", 14},
      {R"({"type":"lookup","room":"r"})", 15},
      {R"({"type":"list","protocol":1,"game":"td","engine":"e","data":"d"})", 16},
      {R"({"type":"status"})", 17},
      {R"({"type":"publish","public":true,"capacity":4})", 18},
      {R"({"type":"rename","name":"n"})", 19},
      {R"({"type":"start"})", 20},
      {R"({"type":"leave"})", 21},
      {R"({"type":"end"})", 22},
  };
  // For every type, the message must be read, must land on the expected alternative, and
  // command_name of that index must appear in the text as the "type" value. For example, index 5
  // must name quick_queue, which is the type quick("[]") sends.
  for (const auto& [text, index] : kTypes) {
    auto command = read_command(text);
    // ASSERT_TRUE stops this test before index() is called on an empty result.
    ASSERT_TRUE(command) << text;
    EXPECT_EQ(command->index(), index) << text;
    // The name the metrics label the command with is the one it was read by.
    EXPECT_NE(text.find("\"type\":\"" + std::string(command_name(index)) + "\""), std::string::npos) << text;
  }
}

// The members are written in reverse order, with type last and settings near the front, to show
// that member order does not affect what is read. The settings here are kSettings with a
// battleCode appended.
TEST(ReadCommand, CreateCarriesEveryMember) {
  auto command = read_command(
      R"({"color":7,"side":2,"settings":)" + settings_with(R"("battleCode":)" + kBattleCode) +
      R"(,"name":"N","data":"D","engine":"E","game":"ra","protocol":255,"room":"abc","type":"create"})");
  ASSERT_TRUE(command);
  const auto& c = std::get<cmd::Create>(*command);
  EXPECT_EQ(c.room, "abc");
  EXPECT_EQ(c.protocol, 255);
  EXPECT_EQ(c.game, "ra");
  EXPECT_EQ(c.engine, "E");
  EXPECT_EQ(c.data, "D");
  EXPECT_EQ(c.name, "N");
  EXPECT_EQ(c.side, 2);
  EXPECT_EQ(c.color, 7);
  // Built field by field from the text above. ai_players and voice keep the defaults of a
  // default-constructed Settings, because the text leaves them out. The battle code fields follow
  // kBattleCode's member order: version, game, code, minPlayers, kit.
  Settings expected;
  expected.battle_code = BattleCode{1, "td", "c", 2, "k"};
  expected.map = "m";
  expected.map_hash = "h";
  expected.game_speed = 3;
  expected.credits = 5000;
  expected.units = 1;
  expected.bases = true;
  expected.crates = false;
  expected.tiberium = true;
  EXPECT_EQ(c.settings, expected);
}

// Compares settings that have no battleCode member with settings whose battleCode is null. The
// first text also shows the defaults: ai_players 0, voice true, and no battle code.
TEST(ReadCommand, SettingsDefaultsAndNullBattleCode) {
  auto plain = read_command(configure(kSettings));
  auto null_code = read_command(configure(settings_with(R"("battleCode":null)")));
  ASSERT_TRUE(plain && null_code);
  const auto& s = std::get<cmd::Configure>(*plain).settings;
  EXPECT_EQ(s.ai_players, 0);
  EXPECT_TRUE(s.voice);
  EXPECT_FALSE(s.battle_code);
  // The two Settings values are equal as a whole, so a null battleCode leaves no trace beyond what
  // an absent one does.
  EXPECT_EQ(std::get<cmd::Configure>(*null_code).settings, s);
}

// For Join, an absent optional member and a null one must both give an empty optional. The other
// members must be read the same way in both cases.
TEST(ReadCommand, AbsentAndNullOptionalsAreNotGiven) {
  auto absent = read_command(kJoin + "}");
  auto null_side = read_command(kJoin + R"(,"side":null,"color":null})");
  ASSERT_TRUE(absent && null_side);
  const auto& a = std::get<cmd::Join>(*absent);
  const auto& b = std::get<cmd::Join>(*null_side);
  EXPECT_FALSE(a.side);
  EXPECT_FALSE(a.color);
  EXPECT_EQ(a.side, b.side);
  EXPECT_EQ(a.color, b.color);
  EXPECT_EQ(a.room, b.room);

  // The same rule holds for Create's room: null gives an empty optional, while the earlier table
  // shows that a number there is refused.
  auto created = read_command(create(R"(,"room":null)"));
  ASSERT_TRUE(created);
  EXPECT_FALSE(std::get<cmd::Create>(*created).room);

  // match_id is missing from this text, so it reads as empty. peer 65535 is read back exactly as
  // written.
  auto resume = read_command(R"({"type":"resume","room":"r","peer":65535,"token":"t"})");
  ASSERT_TRUE(resume);
  EXPECT_FALSE(std::get<cmd::Resume>(*resume).match_id);
  EXPECT_EQ(std::get<cmd::Resume>(*resume).peer, 65535);
}

// The voice signal is kept as a JSON value, not as a typed field. A null signal is stored as null
// rather than refused, and the target peer is still read.
TEST(ReadCommand, SignalIsKeptAsGiven) {
  auto null_signal = read_command(R"({"type":"voice","to":3,"signal":null})");
  ASSERT_TRUE(null_signal);
  EXPECT_TRUE(std::get<cmd::Voice>(*null_signal).signal.is_null());
  EXPECT_EQ(std::get<cmd::Voice>(*null_signal).to, 3);

  // Here signal comes first and type in the middle, and a plain string is accepted as a signal.
  auto scalar = read_command(R"({"signal":"offer","type":"voice","to":3})");
  ASSERT_TRUE(scalar);
  EXPECT_EQ(std::get<cmd::Voice>(*scalar).signal, boost::json::value("offer"));

  auto tree = read_command(
      R"({"type":"voice","to":1,"signal":{"a":[-5,18446744073709551615,1.5,true,null,"x\u00e9"],"b":{}}})");
  ASSERT_TRUE(tree);
  const auto& signal = std::get<cmd::Voice>(*tree).signal;
  const auto& a = signal.at("a").as_array();
  EXPECT_EQ(a[0].as_int64(), -5);
  EXPECT_EQ(a[1].as_uint64(), 18446744073709551615u);
  EXPECT_EQ(a[2].as_double(), 1.5);
  EXPECT_TRUE(a[3].as_bool());
  EXPECT_TRUE(a[4].is_null());
  EXPECT_EQ(a[5].as_string(), "x\xC3\xA9");
  EXPECT_TRUE(signal.at("b").as_object().empty());
}

// Escapes are decoded and surrounding spaces are kept. The expected string is given an explicit
// length of 15 because it contains a NUL byte. The bytes count as 2 spaces, "q" with its quotes, 1
// space, 2 bytes for é, 4 for the emoji, then the line feed, the NUL and a final space.
TEST(ReadCommand, StringsAreDecodedNotTrimmed) {
  auto command = read_command(R"({"type":"chat","text":"  \"q\" \u00e9\ud83d\ude00\n\u0000 "})");
  ASSERT_TRUE(command);
  EXPECT_EQ(std::get<cmd::Chat>(*command).text, std::string("  \"q\" \xC3\xA9\xF0\x9F\x98\x80\n\0 ", 15));
}

// The first game lists its members and its maps' members in unusual orders. Games and maps must
// still come back in the order the text gives them, as QuickGame{game, engine, data, maps} with
// each map written as {id, hash}.
TEST(ReadCommand, QuickGamesInOrder) {
  auto command = read_command(quick(
      R"([{"maps":[{"hash":"h1","id":"m1"},{"id":"m2","hash":"h2"}],"data":"d","engine":"e","game":"td"},)"
      R"({"game":"ra","engine":"e2","data":"d2","maps":[]}])"));
  ASSERT_TRUE(command);
  const auto& q = std::get<cmd::QuickQueue>(*command);
  ASSERT_EQ(q.games.size(), 2u);
  EXPECT_EQ(q.games[0], (QuickGame{"td", "e", "d", {{"m1", "h1"}, {"m2", "h2"}}}));
  EXPECT_EQ(q.games[1], (QuickGame{"ra", "e2", "d2", {}}));
}

// received reads the largest 32-bit unsigned value and capacity the largest 64-bit one without
// loss. The JSON member "public" fills the field is_public.
TEST(ReadCommand, TransportAndPublishWidths) {
  auto t = read_command(R"({"type":"transport","received":4294967295,"replay":true,"probe":0})");
  ASSERT_TRUE(t);
  EXPECT_EQ(std::get<cmd::Transport>(*t).received, 4294967295u);
  EXPECT_TRUE(std::get<cmd::Transport>(*t).replay);
  auto p = read_command(R"({"type":"publish","public":true,"capacity":18446744073709551615})");
  ASSERT_TRUE(p);
  EXPECT_EQ(std::get<cmd::Publish>(*p).capacity, 18446744073709551615u);
  EXPECT_TRUE(std::get<cmd::Publish>(*p).is_public);
}

}  // namespace
}  // namespace qv::wire
