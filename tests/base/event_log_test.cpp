// The operator's log lines: quoting that no header can break out of, the lines
// each event writes, and the per-second limit on a clock that moves by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/event_log.hpp"
#include "base/relay_events.hpp"

namespace qv::base {
namespace {

struct Captured {
  ManualClock clock;
  std::vector<std::string> lines;
  EventLog log{clock, [this](std::string_view line) { lines.emplace_back(line); }, 3};
  Captured() { log.enable(true); }
};

TEST(EventLog, ValuesAreBareTokensOrQuotedAndEscaped) {
  struct Case {
    std::string value;
    std::string written;
  };
  const Case cases[] = {
      {"203.0.113.9", "203.0.113.9"},
      {"2001:db8:1:2::/64", "2001:db8:1:2::/64"},
      {"https://x.example", "https://x.example"},
      {"", R"("")"},
      {"two words", R"("two words")"},
      // A forged key or a second line stays inside one quoted value.
      {"x reason=ok", R"("x reason=ok")"},
      {"https://x.example\nevent=relay_stopped status=0", R"("https://x.example\nevent=relay_stopped status=0")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\r\t\x01\x7f", R"("\r\t\x01\x7f")"},
      // Bytes past ASCII are escaped too: journald keeps a line that is not
      // UTF-8 as a blob, and some viewers break lines at U+2028.
      {"caf\xc3\xa9\xe2\x80\xa8", R"("caf\xc3\xa9\xe2\x80\xa8")"},
      {std::string(kMaxLogValueBytes + 50, 'a'), "\"" + std::string(kMaxLogValueBytes, 'a') + "...\""},
  };
  for (const auto& c : cases) {
    std::string out;
    append_log_value(out, c.value);
    EXPECT_EQ(out, c.written) << c.value;
  }
}

TEST(EventLog, LineStartsWithTheEventAndKeepsKeyOrder) {
  LogLine line("upgrade_refused");
  line.add("reason", "origin").add("origin", "https://x.example").add("count", 3).add("delta", -2);
  EXPECT_EQ(line.text(), "event=upgrade_refused reason=origin origin=https://x.example count=3 delta=-2");
}

TEST(EventLog, AFloodIsCutToTheBudgetAndCountedOncePerSecond) {
  Captured c;
  for (int i = 0; i < 10; ++i) c.log.note(LogLine("upgrade_refused").add("n", i));
  c.log.note(LogLine("connection_closed"));
  ASSERT_EQ(c.lines.size(), 3u);
  EXPECT_EQ(c.lines[2], "event=upgrade_refused n=2\n");

  // Within the second nothing more comes out, not even the count.
  c.clock.advance(milliseconds(999));
  c.log.flush();
  EXPECT_EQ(c.lines.size(), 3u);

  // The second is over: the count comes out once, with what it held back.
  c.clock.advance(milliseconds(1));
  c.log.flush();
  c.log.flush();
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines[3], "event=log_suppressed count=8 upgrade_refused=7 connection_closed=1\n");

  // A new second has a fresh budget; a count that the next line finds is written
  // before it.
  for (int i = 0; i < 4; ++i) c.log.note(LogLine("idle"));
  c.clock.advance(seconds(5));
  c.log.note(LogLine("after"));
  ASSERT_EQ(c.lines.size(), 9u);
  EXPECT_EQ(c.lines[7], "event=log_suppressed count=1 idle=1\n");
  EXPECT_EQ(c.lines[8], "event=after\n");

  // At the end of the process the count does not wait for its second.
  for (int i = 0; i < 3; ++i) c.log.note(LogLine("idle"));
  c.log.flush(true);
  ASSERT_EQ(c.lines.size(), 12u);
  EXPECT_EQ(c.lines[11], "event=log_suppressed count=1 idle=1\n");
}

TEST(EventLog, StartAndStopLinesAreNeverHeldBack) {
  Captured c;
  for (int i = 0; i < 5; ++i) c.log.note(LogLine("upgrade_refused"));
  c.log.always(LogLine("shutdown").add("signal", "SIGTERM"));
  ASSERT_EQ(c.lines.size(), 4u);
  EXPECT_EQ(c.lines.back(), "event=shutdown signal=SIGTERM\n");
}

TEST(EventLog, NothingIsWrittenUntilEnabled) {
  Captured c;
  c.log.enable(false);
  c.log.note(LogLine("upgrade_refused"));
  c.log.always(LogLine("relay_started"));
  EXPECT_TRUE(c.lines.empty());
}

// The process's log, as the relay's own events write it: each event's line and
// the counter it moves.
struct ProcessLog : ::testing::Test {
  void SetUp() override { event_log().enable(false); }
  void TearDown() override { event_log().enable(false); }
};

TEST_F(ProcessLog, EachEventWritesItsLineAndCountsIt) {
  struct Case {
    void (*cause)();
    std::string line;
  };
  const Case cases[] = {
      {[] { upgrade_refused(RefusedUpgrade::origin, "https://x.example", "203.0.113.9"); },
       "event=upgrade_refused reason=origin origin=https://x.example client=203.0.113.9"},
      {[] { upgrade_refused(RefusedUpgrade::origin, std::nullopt, "203.0.113.9"); },
       "event=upgrade_refused reason=origin client=203.0.113.9"},
      {[] { upgrade_refused(RefusedUpgrade::origin, "https://x.example\" client=\"1.2.3.4", "203.0.113.9"); },
       R"(event=upgrade_refused reason=origin origin="https://x.example\" client=\"1.2.3.4" client=203.0.113.9)"},
      {[] { upgrade_refused(RefusedUpgrade::address_limit, "https://x.example", "2001:db8::/64"); },
       "event=upgrade_refused reason=address_limit client=2001:db8::/64"},
      {[] { upgrade_refused(RefusedUpgrade::connection_limit, "https://x.example", "127.0.0.1"); },
       "event=upgrade_refused reason=connection_limit client=127.0.0.1"},
      {[] { upgrade_refused(RefusedUpgrade::not_accepting, "https://x.example", ""); },
       "event=upgrade_refused reason=not_accepting client=-"},
      {[] { connection_closed(ClosedBy::message_rate, "198.51.100.7"); },
       "event=connection_closed limit=message_rate client=198.51.100.7"},
      {[] { connection_closed(ClosedBy::queue_full, "198.51.100.7"); },
       "event=connection_closed limit=queue_full client=198.51.100.7"},
      {[] { accept_failed("127.0.0.1:8090", "Too many open files"); },
       R"(event=accept_failed listener=127.0.0.1:8090 error="Too many open files")"},
      {[] { shutdown_begun(15); }, "event=shutdown signal=SIGTERM"},
  };
  for (const auto& c : cases) {
    ::testing::internal::CaptureStderr();
    event_log().enable(true);
    c.cause();
    event_log().enable(false);
    const std::string out = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.line + "\n");
  }
}

TEST_F(ProcessLog, RefusalsAndClosuresAreCountedByTheirReason) {
  auto& counters = relay_counters();
  const auto address = counters.upgrades_refused[static_cast<std::size_t>(RefusedUpgrade::address_limit)].value();
  const auto total = counters.upgrades_refused[static_cast<std::size_t>(RefusedUpgrade::connection_limit)].value();
  const auto idle = counters.connections_closed[static_cast<std::size_t>(ClosedBy::idle)].value();
  upgrade_refused(RefusedUpgrade::address_limit, std::nullopt, "203.0.113.9");
  upgrade_refused(RefusedUpgrade::address_limit, std::nullopt, "203.0.113.9");
  connection_closed(ClosedBy::idle, "203.0.113.9");
  EXPECT_EQ(counters.upgrades_refused[static_cast<std::size_t>(RefusedUpgrade::address_limit)].value(), address + 2);
  EXPECT_EQ(counters.upgrades_refused[static_cast<std::size_t>(RefusedUpgrade::connection_limit)].value(), total);
  EXPECT_EQ(counters.connections_closed[static_cast<std::size_t>(ClosedBy::idle)].value(), idle + 1);
}

}  // namespace
}  // namespace qv::base
