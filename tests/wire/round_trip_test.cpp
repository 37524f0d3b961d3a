// What the writer produces, the reader reads back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>

#include "wire/command.hpp"
#include "wire/events.hpp"

namespace qv::wire {
namespace {

class Generator {
 public:
  explicit Generator(std::uint32_t seed) : rng_(seed) {}

  // Edge values of the width most of the time, anything in range otherwise.
  template <class T>
  T number() {
    constexpr T kMax = std::numeric_limits<T>::max();
    const T edges[] = {0, 1, static_cast<T>(kMax - 1), kMax};
    if (pick(3) != 0) return edges[pick(4)];
    return static_cast<T>(std::uniform_int_distribution<std::uint64_t>(0, kMax)(rng_));
  }

  bool flag() { return pick(2) == 1; }

  // Pieces that stress escaping and UTF-8: quotes, backslashes, every kind of
  // control character, DEL, 2-, 3- and 4-byte characters, line separators.
  std::string text() {
    static const std::string kPieces[] = {"",     "a",    "\"",       "\\",       std::string(1, '\0'),
                                          "\x1F", "\x7F", "\b\f\n\r\t", "/",       "\xC3\xA9",
                                          "\xE2\x80\xA8", "\xE2\x80\xA6", "\xF0\x9F\x98\x80", "scm01ea", " "};
    std::string out;
    const int n = pick(6);
    for (int i = 0; i < n; ++i) out += kPieces[pick(std::size(kPieces))];
    return out;
  }

  Settings settings() {
    Settings s;
    if (flag()) s.battle_code = BattleCode{number<std::uint8_t>(), text(), text(), number<std::uint8_t>(), text()};
    s.map = text();
    s.map_hash = text();
    s.game_speed = number<std::uint8_t>();
    s.credits = number<std::uint32_t>();
    s.units = number<std::uint8_t>();
    s.ai_players = number<std::uint8_t>();
    s.bases = flag();
    s.crates = flag();
    s.tiberium = flag();
    s.voice = flag();
    return s;
  }

  int pick(std::size_t n) { return static_cast<int>(std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_)); }

 private:
  std::mt19937 rng_;
};

TEST(RoundTrip, WrittenSettingsReadBackEqual) {
  Generator gen(20260101);
  int with_code = 0;
  for (int i = 0; i < 3000; ++i) {
    const Settings original = gen.settings();
    with_code += original.battle_code.has_value();
    std::string text = R"({"type":"configure","settings":)";
    append_settings(text, original);
    text += '}';
    auto command = read_command(text);
    ASSERT_TRUE(command) << text;
    ASSERT_EQ(std::get<cmd::Configure>(*command).settings, original) << text;
  }
  // Both shapes were exercised.
  EXPECT_GT(with_code, 1000);
  EXPECT_LT(with_code, 2000);
}

TEST(RoundTrip, WrittenChatTextReadsBack) {
  Generator gen(7);
  for (int i = 0; i < 2000; ++i) {
    const std::string original = gen.text();
    std::string text = R"({"type":"chat","text":)";
    append_json_string(text, original);
    text += '}';
    auto command = read_command(text);
    ASSERT_TRUE(command) << text;
    ASSERT_EQ(std::get<cmd::Chat>(*command).text, original);
  }
}

// Writing a forwarded signal, reading the result and writing it again changes
// nothing: key order, numbers and strings are stable.
TEST(RoundTrip, ForwardedSignalIsStable) {
  const std::string kSignals[] = {
      R"({"type":"offer","sdp":"v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n"})",
      R"({"candidate":{"sdpMLineIndex":0,"sdpMid":"0","candidate":"candidate:1 1 udp 2122260223 10.0.0.1 5000 typ host"}})",
      R"([1,-1,1.5,-2.5e-300,18446744073709551615,-9223372036854775808,1e308,[[],{}],"\u0000\u001f\"\\",true,false,null])",
      R"({"b":{"d":[{"f":1,"e":2}],"c":0},"a":"\ud83d\ude00","A":"\u00e9"})",
  };
  for (const auto& signal : kSignals) {
    auto first = read_command(R"({"type":"voice","to":9,"signal":)" + signal + "}");
    ASSERT_TRUE(first) << signal;
    const std::string written = event_voice(9, std::get<cmd::Voice>(*first).signal);
    // The event is {"from":9,"signal":...,"type":"voice"}: cut out the signal.
    const std::string head = R"({"from":9,"signal":)";
    const std::string tail = R"(,"type":"voice"})";
    ASSERT_EQ(written.rfind(head, 0), 0u);
    const std::string inner = written.substr(head.size(), written.size() - head.size() - tail.size());
    auto second = read_command(R"({"type":"voice","to":9,"signal":)" + inner + "}");
    ASSERT_TRUE(second) << inner;
    EXPECT_EQ(event_voice(9, std::get<cmd::Voice>(*second).signal), written);
  }
}

}  // namespace
}  // namespace qv::wire

namespace qv::wire {
namespace {

// Damaged texts are refused or read, never crash: every prefix of real messages
// and every single-byte change of them goes through the reader.
TEST(ReaderRobustness, TruncatedAndAlteredMessages) {
  const std::string kMessages[] = {
      R"({"type":"create","protocol":1,"game":"td","engine":"e","data":"d","name":"n","room":null,"side":1,)"
      R"("settings":{"map":"m","mapHash":"h","gameSpeed":3,"credits":5000,"units":1,"bases":true,"crates":false,)"
      R"("tiberium":true,"battleCode":{"version":1,"game":"td","code":"c","minPlayers":2,"kit":"k"}}})",
      R"({"type":"quick_queue","visitor":"v","name":"n","games":[{"game":"td","engine":"e","data":"d","maps":[{"id":"a","hash":"b"}]}]})",
      R"({"type":"voice","to":2,"signal":{"sdp":"v=0\r\n\u00e9\ud83d\ude00","n":[1,-2,3.5e-3,{"x":null}]}})",
  };
  const char kReplacements[] = {'"', '\\', '{', '}', '[', ']', ',', ':', '-', '0', 'e', '\0', '\x1F', '\x80', '\xFF'};
  std::size_t accepted = 0;
  for (const auto& message : kMessages) {
    ASSERT_TRUE(read_command(message)) << message;
    for (std::size_t n = 0; n < message.size(); ++n) EXPECT_FALSE(read_command(message.substr(0, n)));
    for (std::size_t i = 0; i < message.size(); ++i) {
      for (char c : kReplacements) {
        std::string altered = message;
        altered[i] = c;
        accepted += read_command(altered).has_value();
      }
    }
  }
  EXPECT_GT(accepted, 0u);  // some changes stay valid (a digit for a digit)
}

}  // namespace
}  // namespace qv::wire
