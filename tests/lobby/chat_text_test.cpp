// The text rules of both chats and the mission key.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "lobby/chat_text.hpp"

namespace {

// Tests the text rules in qv::lobby. chat_text trims white space at both ends, including the
// no-break kinds, and then accepts at most 300 characters of valid UTF-8 with no control
// characters inside. mission_chat_name_valid limits names by bytes. mission_key upper-cases a
// mission name and strips the .INI and .MAP suffixes shown, and same_mission must agree with
// comparing keys. Each test walks a case table and labels failures with the case. repeat builds
// the long inputs.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Each copy is four bytes but one character, so 300 copies reach the 300-character limit at 1200
// bytes.
const std::string kFourBytes = "\xF0\x9F\x98\x80";  // U+1F600

TEST(ChatText, TrimsThenChecksLengthAndControlCharacters) {
  struct Case {
    const char* what;
    std::string text;
    // nullopt when chat_text must refuse the text; otherwise the exact string that is relayed
    // after trimming.
    std::optional<std::string> relayed;
  };
  const Case cases[] = {
      {"plain", "hello", "hello"},
      {"trimmed", "  hello world \t", "hello world"},
      {"trailing line break trimmed", "hello\r\n", "hello"},
      {"no-break spaces trimmed", "\xC2\xA0hi\xE3\x80\x80", "hi"},
      {"quote and non-ASCII kept", "say \"h\xC3\xA9\"", "say \"h\xC3\xA9\""},
      {"300 four-byte characters", repeat(kFourBytes, 300), repeat(kFourBytes, 300)},
      {"300 ASCII characters", std::string(300, 'a'), std::string(300, 'a')},
      {"300 characters after trimming", "   " + std::string(300, 'a') + "  ", std::string(300, 'a')},
      {"one character", "x", "x"},
      {"empty", "", std::nullopt},
      {"spaces only", "     ", std::nullopt},
      {"white space of all kinds only", "\t\n \xC2\xA0\xE2\x80\x83", std::nullopt},
      {"301 characters", std::string(301, 'a'), std::nullopt},
      {"1201 bytes", repeat(kFourBytes, 300) + "a", std::nullopt},
      {"301 two-byte characters", repeat("\xC3\xA9", 301), std::nullopt},
      {"line break inside", "two\nlines", std::nullopt},
      {"tab inside", "a\tb", std::nullopt},
      {"NUL inside", std::string("a\0b", 3), std::nullopt},
      {"DEL inside", "a\x7F" "b", std::nullopt},
      {"C1 control inside", "a\xC2\x85" "b", std::nullopt},
      {"C1 control 0x9F", "a\xC2\x9F" "b", std::nullopt},
      {"0xA0 is no control", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
      {"invalid UTF-8", "a\xFF" "b", std::nullopt},
      {"overlong form", "a\xC0\xAF" "b", std::nullopt},
      {"truncated sequence", "a\xE2\x82", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto got = qv::lobby::chat_text(c.text);
    EXPECT_EQ(got.has_value(), c.relayed.has_value()) << c.what;
    // Dereference only when both sides hold a value; a mismatch in presence was already reported
    // on the line above.
    if (got && c.relayed) {
      EXPECT_EQ(*got, *c.relayed) << c.what;
    }
  }
}

TEST(ChatText, MissionChatNames) {
  struct Case {
    const char* what;
    std::string name;
    bool valid;
  };
  // The limit counts bytes, not characters: 12 two-byte characters are 24 bytes and pass, 13 are
  // 26 and fail. Surrounding spaces pass, but a blank name does not.
  const Case cases[] = {
      {"plain", "Nod Commander", true},
      {"24 bytes", std::string(24, 'n'), true},
      {"25 bytes", std::string(25, 'n'), false},
      {"12 two-byte characters", repeat("\xC3\xA9", 12), true},
      {"13 two-byte characters", repeat("\xC3\xA9", 13), false},
      {"surrounding spaces allowed", " GDI ", true},
      {"empty", "", false},
      {"spaces only", "   ", false},
      {"control character", "GDI\x01", false},
      {"tab", "G\tD", false},
      {"invalid UTF-8", "G\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(qv::lobby::mission_chat_name_valid(c.name), c.valid) << c.what;
}

TEST(ChatText, MissionKeys) {
  struct Case {
    std::string mission, key;
  };
  const Case cases[] = {
      {"scg01ea", "SCG01EA"},
      {"scg01ea.ini", "SCG01EA"},
      {"SCG01EA.Ini", "SCG01EA"},
      {"scg01ea.map", "SCG01EA"},
      {"scg01ea.map.ini", "SCG01EA"},
      {"scg01ea.ini.ini.map.map", "SCG01EA.INI.INI"},  // .INI is stripped before .MAP only
      {"scg01ea.ini.map", "SCG01EA.INI"},
      {"a.inix", "A.INIX"},
      {"ini", "INI"},
      {".ini", ""},
      {"my-map_2.v1", "MY-MAP_2.V1"},
  };
  // The pair loop below also compares each case with itself, so same_mission must match key
  // equality in both directions.
  for (const auto& c : cases) EXPECT_EQ(qv::lobby::mission_key(c.mission), c.key) << c.mission;
  // Comparison without allocating agrees with comparing the keys.
  for (const auto& a : cases)
    for (const auto& b : cases)
      EXPECT_EQ(qv::lobby::same_mission(a.mission, b.mission), a.key == b.key) << a.mission << " " << b.mission;
  // Letter case and a trailing .INI are both ignored.
  EXPECT_TRUE(qv::lobby::same_mission("scg01ea.INI", "SCG01EA"));
  EXPECT_FALSE(qv::lobby::same_mission("scg01ea", "scg01eb"));
  // An unknown suffix such as .bin stays part of the key.
  EXPECT_FALSE(qv::lobby::same_mission("scg01ea", "scg01ea.bin"));
}

}  // namespace
