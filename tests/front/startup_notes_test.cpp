// What start-up says about settings that will not do what was meant, and the
// settings check: on given arguments and a given environment.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "front/help_text.hpp"
#include "front/options.hpp"
#include "fake_environment.hpp"
#include "front/settings_check.hpp"
#include "front/startup_notes.hpp"

namespace qv::front {
namespace {

using testing::Env;
using testing::lookup;

// Each expected note is matched in full. A near miss of a known flag gets a pointer to the right
// spelling: other case, one dash, an underscore, or --no-browser for --lan. Anything else is only
// named, including --la, which shares the start of --lan. Empty text and text with a control
// character are shown quoted and escaped, so the note stays on one line and the argument stays
// visible.
TEST(StartupNotes, IgnoredArgumentsNameNearMisses) {
  struct Case {
    std::string arg;
    std::string note;
  };
  const Case cases[] = {
      {"--LAN", "ignoring --LAN; home relay mode is --lan"},
      {"-lan", "ignoring -lan; home relay mode is --lan"},
      {"\xe2\x80\x94lan", R"(ignoring "\xe2\x80\x94lan"; home relay mode is --lan)"},  // an em dash from a web page
      {"--lan_ip", "ignoring --lan_ip; home relay mode is --lan"},
      {"--no-browser", "ignoring --no-browser; home relay mode is --lan"},
      {"-help", "ignoring -help; the usage text is --help"},
      {"-V", "ignoring -V; the version is --version"},
      {"--CHECK", "ignoring --CHECK; the settings check is --check"},
      {"--foo", "ignoring --foo"},
      {"--la", "ignoring --la"},
      {"bar", "ignoring bar"},
      {"", R"(ignoring "")"},
      {"a\nb", R"(ignoring "a\nb")"},
  };
  // Streaming the argument after the check names the failing case, since the table holds no index.
  for (const auto& c : cases) EXPECT_EQ(ignored_argument_note(c.arg), c.note) << c.arg;
}

// lookup({}) gives an empty fake environment, so only the arguments decide the result.
TEST(StartupNotes, PublicModeListsWhatItIgnores) {
  // --LAN is not --lan, so the mode stays public relay and --check still takes effect. The unknown
  // arguments are gathered in the order given.
  const auto r = parse_command_line({"--LAN", "--check", "x"}, lookup({}));
  const auto* cl = std::get_if<CommandLine>(&r);
  ASSERT_NE(cl, nullptr);
  EXPECT_EQ(cl->mode, RunMode::public_relay);
  EXPECT_TRUE(cl->check);
  EXPECT_EQ(cl->ignored, (std::vector<std::string>{"--LAN", "x"}));
  // An ignored argument before --version does not turn the version request into a normal command
  // line, and neither does a mode flag.
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(parse_command_line({"x", "--version"}, lookup({}))));
  EXPECT_TRUE(std::holds_alternative<VersionRequested>(parse_command_line({"--lan", "--version"}, lookup({}))));
  // Only this order is checked: -h after --version gives the help request.
  EXPECT_TRUE(std::holds_alternative<HelpRequested>(parse_command_line({"--version", "-h"}, lookup({}))));
  // --check keeps working alongside --lan, and the mode becomes home.
  const auto home = parse_command_line({"--lan", "--check"}, lookup({}));
  ASSERT_TRUE(std::holds_alternative<CommandLine>(home));
  EXPECT_TRUE(std::get<CommandLine>(home).check);
  EXPECT_EQ(std::get<CommandLine>(home).mode, RunMode::home);
}

// origin_problem gives nullopt for an origin that is fine, and value_or("") turns that into the
// empty text the table uses. The literal "null" is accepted, since browsers send it. Where an
// origin breaks several rules, as in "Quorvantis.com/play", only the missing scheme is reported.
// The suggested form is lowercase and drops any path. A query after the host counts as a path.
TEST(StartupNotes, OriginsNoBrowserSends) {
  struct Case {
    std::string origin;
    std::string problem;  // empty: a browser sends it
  };
  const Case cases[] = {
      {"https://quorvantis.com", ""},
      {"http://127.0.0.1:8080", ""},
      {"null", ""},
      {"quorvantis.com", R"(has no scheme, which every origin a browser sends has; write "https://quorvantis.com")"},
      {"Quorvantis.com/play", R"(has no scheme, which every origin a browser sends has; write "https://quorvantis.com")"},
      {"https://quorvantis.com/", R"(ends with a slash, which no browser sends in an origin; write "https://quorvantis.com")"},
      {"https://quorvantis.com/play", R"(has a path, which no browser sends in an origin; write "https://quorvantis.com")"},
      {"https://quorvantis.com?x", R"(has a path, which no browser sends in an origin; write "https://quorvantis.com")"},
      {"HTTPS://Quorvantis.com", R"(has capital letters, which browsers never send in an origin; write "https://quorvantis.com")"},
  };
  for (const auto& c : cases) EXPECT_EQ(origin_problem(c.origin).value_or(""), c.problem) << c.origin;

  // Only the bad entry yields a warning. It carries the variable's name and the origin in quotes.
  EXPECT_EQ(origin_warnings({"https://a.example", "a.example"}),
            (std::vector<std::string>{R"(warning: QUORVANTIS_ORIGINS: "a.example" has no scheme, which every )"
                                      R"(origin a browser sends has; write "https://a.example")"}));
  // An empty list is not silent: one warning says every browser will be refused.
  EXPECT_EQ(origin_warnings({}), (std::vector<std::string>{"warning: QUORVANTIS_ORIGINS is set but names no origin: "
                                                          "every browser will be refused"}));
  EXPECT_TRUE(origin_warnings({"https://a.example"}).empty());
}

TEST(StartupNotes, MetricsOnTheRelaysOwnAddress) {
  struct Case {
    std::string relay, metrics;
    bool same;
  };
  const Case cases[] = {
      {"127.0.0.1:8090", "127.0.0.1:8090", true},
      {"127.0.0.1:8090", "localhost:8090", true},
      {"0.0.0.0:8090", "127.0.0.1:8090", true},
      {"[::1]:8090", "[::]:8090", true},
      {"relay.lan:8090", "RELAY.lan:08090", true},
      {"127.0.0.1:8090", "127.0.0.1:9464", false},
      {"127.0.0.1:8090", "[::1]:8090", false},
      {"127.0.0.1:8090", "10.0.0.1:8090", false},
      {"127.0.0.1:8090", "nonsense", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_listening_address(c.relay, c.metrics), c.same) << c.relay << " " << c.metrics;
  // The message names both variables and gives a ready example with its own port.
  EXPECT_EQ(metrics_bind_problem("127.0.0.1:8090", "127.0.0.1:8090").value_or(""),
            "bind metrics listener: 127.0.0.1:8090 is the relay's own address (QUORVANTIS_BIND=127.0.0.1:8090); "
            "give QUORVANTIS_METRICS_BIND a port of its own, for example QUORVANTIS_METRICS_BIND=127.0.0.1:9464");
}

// Each case parses its arguments and then runs the check against the same fake environment. Status
// 0 means the relay would start and 1 means it would not. Notes about ignored arguments and origin
// warnings go to standard error but still allow status 0. Any bind or limit error sets status 1.
TEST(SettingsCheck, SaysWhatTheRelayWouldDoAndWhetherItStarts) {
  struct Case {
    std::vector<std::string> args;
    Env env;
    int status;
    std::vector<std::string> out;  // lines standard output must hold
    std::string err;               // standard error, whole
  };
  // The first case pins the defaults printed when nothing is set, each marked "(default)" where it
  // applies.
  const Case cases[] = {
      {{"--check"}, {}, 0,
       {"mode: public relay", "listen: plain HTTP on 127.0.0.1:8090 (default)",
        "origins: https://quorvantis.com (default)", "connections: 512 in all, 64 per client address",
        "rooms: 64 in all, 8 hosted per client address", "metrics: off", "the relay would start"},
       ""},
      {{"--check", "--LAN"},
       {{"QUORVANTIS_ORIGINS", "quorvantis.com"}, {"QUORVANTIS_METRICS_BIND", "127.0.0.1:9464"}}, 0,
       {"origins: quorvantis.com", "metrics: /metrics on 127.0.0.1:9464", "the relay would start"},
       "ignoring --LAN; home relay mode is --lan\n"
       "warning: QUORVANTIS_ORIGINS: \"quorvantis.com\" has no scheme, which every origin a browser sends has; "
       "write \"https://quorvantis.com\"\n"},
      {{"--check"}, {{"QUORVANTIS_BIND", "8090"}}, 1, {"the relay would not start"},
       "bind relay listener: QUORVANTIS_BIND: invalid socket address syntax: \"8090\"\n"},
      {{"--check"}, {{"QUORVANTIS_BIND", "127.0.0.1:99999"}}, 1, {"the relay would not start"},
       "bind relay listener: QUORVANTIS_BIND: invalid port: \"99999\"\n"},
      {{"--check"}, {{"QUORVANTIS_METRICS_BIND", "127.0.0.1:8090"}}, 1, {"the relay would not start"},
       "bind metrics listener: 127.0.0.1:8090 is the relay's own address (QUORVANTIS_BIND=127.0.0.1:8090); "
       "give QUORVANTIS_METRICS_BIND a port of its own, for example QUORVANTIS_METRICS_BIND=127.0.0.1:9464\n"},
      {{"--check"}, {{"QUORVANTIS_MAX_ROOMS_PER_ADDRESS", "0"}}, 1, {"the relay would not start"},
       "QUORVANTIS_MAX_ROOMS_PER_ADDRESS must be a whole number of at least 1\n"},
      {{"--check"}, {{"QUORVANTIS_TRUSTED_PROXIES", "127.0.0.1"}}, 0, {"trusted proxies: 127.0.0.1"}, ""},
      {{"--lan", "--check", "--lan-ip", "10.0.0.7", "--lan-state", "/srv/q"}, {}, 0,
       {"mode: home relay (--lan)", "state directory: /srv/q", "LAN address: 10.0.0.7 (--lan-ip)",
        "onboarding page: plain HTTP on port 8081", "relay: TLS on port 8443", "the relay would start"},
       ""},
  };
  for (const auto& c : cases) {
    // joined only labels failures. Its trailing space does not matter.
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    const auto parsed = parse_command_line(c.args, lookup(c.env));
    ASSERT_TRUE(std::holds_alternative<CommandLine>(parsed)) << joined;
    const auto report = check_settings(std::get<CommandLine>(parsed), lookup(c.env));
    EXPECT_EQ(report.status, c.status) << joined;
    for (const auto& line : c.out)
      EXPECT_NE(("\n" + report.out).find("\n" + line + "\n"), std::string::npos) << line << "\n" << report.out;
    EXPECT_EQ(report.err, c.err) << joined;
  }
}

TEST(HelpText, DescribesBothModesAndEveryVariable) {
  const std::string help = help_text();
  // rfind from position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(help.rfind(std::string(kUsageText), 0), 0u) << "the household's text comes first, unchanged";
  for (const char* needle : {"QUORVANTIS_BIND", "QUORVANTIS_ORIGINS", "QUORVANTIS_TRUSTED_PROXIES",
                             "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", "QUORVANTIS_MAX_ROOMS_PER_ADDRESS",
                             "QUORVANTIS_METRICS_BIND", "public relay mode", "--check", "--version", "/readyz"})
    EXPECT_NE(help.find(needle), std::string::npos) << needle;
  // What follows the household's fixed text fits a terminal.
  std::size_t start = kUsageText.size();
  // Each pass measures from start to the next newline, newline excluded. It covers only the text
  // after kUsageText.
  while (start < help.size()) {
    const std::size_t end = help.find('\n', start);
    EXPECT_LE(end - start, 88u) << help.substr(start, end - start);
    start = end + 1;
  }
}

}  // namespace
}  // namespace qv::front
