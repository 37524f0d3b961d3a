// The Prometheus text of the metrics listener, from one snapshot: labels, label
// escaping, every sample under its own HELP and TYPE, process lines only when known.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "front/metrics_text.hpp"

namespace qv::front {
namespace {

// Prepending "\n" lets the first line match, and requiring a trailing "\n" means only whole lines
// match, so "x 1" never matches "x 10"; the last line needs the text's final newline.
bool has_line(const std::string& text, const std::string& line) {
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

TEST(MetricsText, SamplesCarryTheirLabelsAndValues) {
  base::RelayCounters c;
  c.packet_in(base::Transport::reliable, 40);
  c.packet_out(base::Transport::plain, 7);
  c.packet_out(base::Transport::plain, 7);
  // Command numbers index a catalogue whose names appear as labels; 99 is outside it and is
  // expected under command="invalid".
  c.command(10, false);  // create
  c.command(3, true);    // chat answered with an error
  c.command(99, true);   // beyond the catalogue: counted as invalid
  c.refused(base::RefusedUpgrade::connection_limit);
  c.refused(base::RefusedUpgrade::address_limit);
  c.refused(base::RefusedUpgrade::address_limit);
  c.closed_by(base::ClosedBy::message_rate);
  // Two pushes of 1200 and 1300 bytes are expected as a count of 2 and a byte total of 2500.
  c.status_push(1200);
  c.status_push(1300);
  MetricsSnapshot s;
  s.rooms_limit = 64;
  s.connections_open = 3;
  s.connections_limit = 512;
  s.rooms_playing = 1;
  s.players_disconnected = 2;
  const std::string text = render_metrics(c, s, "1.2.3", "gcc 12");

  // The expected lines include zero-valued labels such as reason="origin" and phase="lobby", so
  // every known label value is rendered even when nothing was counted.
  const char* expected[] = {
      R"(quorvantis_relay_build_info{version="1.2.3",compiler="gcc 12"} 1)",
      "quorvantis_relay_connections_open 3",
      "quorvantis_relay_connections_limit 512",
      R"(quorvantis_relay_upgrades_refused_total{reason="connection_limit"} 1)",
      R"(quorvantis_relay_upgrades_refused_total{reason="origin"} 0)",
      // Refused for the per-address cap is its own reason, apart from a full relay.
      R"(quorvantis_relay_upgrades_refused_total{reason="address_limit"} 2)",
      R"(quorvantis_relay_connections_closed_total{limit="message_rate"} 1)",
      R"(quorvantis_relay_connections_closed_total{limit="idle"} 0)",
      "quorvantis_relay_rooms_limit 64",
      "quorvantis_relay_status_pushes_total 2",
      "quorvantis_relay_status_push_bytes_total 2500",
      R"(quorvantis_relay_rooms{phase="playing"} 1)",
      R"(quorvantis_relay_rooms{phase="lobby"} 0)",
      R"(quorvantis_relay_players{state="disconnected"} 2)",
      R"(quorvantis_relay_packets_in_total{transport="reliable"} 1)",
      R"(quorvantis_relay_bytes_in_total{transport="reliable"} 40)",
      R"(quorvantis_relay_packets_out_total{transport="plain"} 2)",
      R"(quorvantis_relay_bytes_out_total{transport="plain"} 14)",
      R"(quorvantis_relay_control_messages_total{command="create"} 1)",
      R"(quorvantis_relay_control_messages_total{command="chat"} 1)",
      R"(quorvantis_relay_errors_total{command="chat"} 1)",
      R"(quorvantis_relay_errors_total{command="create"} 0)",
      R"(quorvantis_relay_errors_total{command="invalid"} 1)",
      R"(quorvantis_relay_control_messages_total{command="end"} 0)",
  };
  for (const char* line : expected) EXPECT_TRUE(has_line(text, line)) << line << "\n" << text;
  // With process_known false and no start time set, no line containing "process_" is expected.
  EXPECT_EQ(text.find("process_"), std::string::npos) << "no process figures when /proc was not read";

  // Setting start_time_seconds alone makes the start-time line appear, keeping its fractional
  // part.
  s.start_time_seconds = 1765670400.5;
  EXPECT_TRUE(has_line(render_metrics(c, s, "1.2.3", "gcc 12"), "process_start_time_seconds 1765670400.5"));
}

TEST(MetricsText, BuildInfoLabelsAreEscaped) {
  base::RelayCounters c;
  // The version holds double quotes and a backslash and the compiler a real newline, all of which
  // must be escaped inside label values.
  const std::string text = render_metrics(c, {}, "1.0 \"beta\"\\x", "gcc\n12");
  EXPECT_TRUE(has_line(text, R"(quorvantis_relay_build_info{version="1.0 \"beta\"\\x",compiler="gcc\n12"} 1)"))
      << text;
}

TEST(MetricsText, EverySampleFollowsTheHelpAndTypeOfItsFamily) {
  base::RelayCounters c;
  MetricsSnapshot s;
  s.process_known = true;
  s.cpu_seconds = 1.25;
  s.resident_bytes = 4096;
  const std::string text = render_metrics(c, s, "v", "c");
  EXPECT_TRUE(has_line(text, "process_cpu_seconds_total 1.25"));
  EXPECT_TRUE(has_line(text, "process_resident_memory_bytes 4096"));

  // Walks the text line by line: each HELP opens a family that must not repeat and must be
  // followed at once by its TYPE line, and every other line's metric name must belong to the
  // family last opened.
  std::istringstream lines(text);
  std::string line, family;
  std::set<std::string> seen;
  while (std::getline(lines, line)) {
    if (line.rfind("# HELP ", 0) == 0) {
      // The family name runs from after "# HELP " to the next space.
      family = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(seen.insert(family).second) << "family twice: " << family;
      ASSERT_TRUE(std::getline(lines, line));
      EXPECT_EQ(line.rfind("# TYPE " + family + " ", 0), 0u) << line;
      continue;
    }
    // A sample's name ends at its label set or at the space before its value.
    const std::string name = line.substr(0, line.find_first_of("{ "));
    EXPECT_EQ(name, family) << "sample outside its family: " << line;
  }
  // The text ends with a newline, which has_line also relies on for the last line.
  EXPECT_EQ(text.back(), '\n');
}

}  // namespace
}  // namespace qv::front
