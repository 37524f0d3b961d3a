// The command line and environment rules, on given argument lists and a given
// environment (the binary-level checks live in tests/integration/test_cli.py).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "front/options.hpp"
#include "fake_environment.hpp"
#include "front/product_site.hpp"

namespace qv::front {
namespace {

using testing::Env;
using testing::lookup;

// lookup turns the given map into the environment lookup parse_command_line reads; the default is
// an empty environment.
ParseResult parse(std::vector<std::string> args, Env env = {}) { return parse_command_line(args, lookup(env)); }

// Any result that is not an error reads as "<no error>", which the tables below use as an expected
// value.
std::string error_of(const ParseResult& r) {
  if (auto* e = std::get_if<StartupError>(&r)) return e->message;
  return "<no error>";
}

TEST(CommandLine, ErrorsAndHelp) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;  // "HELP", "PUBLIC", "HOME" or the error text
  };
  // Without home mode unknown options are ignored and the relay runs public; an argument beginning
  // with "--lan-" selects home mode and must then be a known option, "--lan" itself is matched
  // case-sensitively, and help wins wherever it appears, even after an unknown option or in a
  // value's place.
  const Case cases[] = {
      {{}, "PUBLIC"},
      {{"--foo"}, "PUBLIC"},
      {{"--lan-"}, "Unknown option: --lan-. Use --help."},  // six characters: home relay mode
      {{"--lanx"}, "PUBLIC"},
      {{"--LAN"}, "PUBLIC"},
      {{"--lan"}, "HOME"},
      {{"--lan-http-port", "9000"}, "HOME"},
      {{"--lan-x"}, "Unknown option: --lan-x. Use --help."},
      {{"--help"}, "HELP"},
      {{"-h"}, "HELP"},
      {{"--foo", "-h"}, "HELP"},
      {{"--lan", "--help"}, "HELP"},
      {{"--lan", "--bogus", "--help"}, "HELP"},
      {{"--lan", "--lan-ip", "--help"}, "HELP"},  // even where it would be read as a value
      {{"--lan", "--lan-ip", "-h"}, "HELP"},
      {{"--lan", "--foo"}, "Unknown option: --foo. Use --help."},
      {{"--lan", "--foo", "--bar"}, "Unknown option: --foo. Use --help."},
      {{"--lan", ""}, "Unknown option: . Use --help."},
      {{"--no-browser"}, "PUBLIC"},  // a home option that does not select the mode
  };
  // Each result is reduced to "HELP", "HOME", "PUBLIC" or the error text so one table can hold all
  // three outcomes.
  for (const auto& c : cases) {
    const auto r = parse(c.args);
    std::string got;
    if (std::holds_alternative<HelpRequested>(r)) got = "HELP";
    else if (auto* cl = std::get_if<CommandLine>(&r)) got = cl->mode == RunMode::home ? "HOME" : "PUBLIC";
    else got = error_of(r);
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(got, c.expected) << joined;
  }
}

TEST(CommandLine, HomeOptionErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  // A value-taking option at the end reports its missing value, any following argument is taken as
  // its value, port texts must be plain numbers within range, and the two ports must differ and be
  // nonzero, checked only after every argument has been read.
  const Case cases[] = {
      {{"--lan", "--lan-ip"}, "Missing LAN IP"},
      {{"--lan", "--lan-state"}, "Missing state directory"},
      {{"--lan", "--lan-http-port"}, "Missing HTTP port"},
      {{"--lan", "--lan-tls-port"}, "Missing TLS port"},
      {{"--lan-ip"}, "Missing LAN IP"},
      // A value is taken whatever it looks like.
      {{"--lan", "--lan-ip", "--no-browser"}, "--lan-ip: invalid IPv4 address syntax"},
      {{"--lan", "--lan-ip", "192.168.1"}, "--lan-ip: invalid IPv4 address syntax"},
      {{"--lan", "--lan-ip", "192.168.1.256"}, "--lan-ip: invalid IPv4 address syntax"},
      {{"--lan", "--lan-http-port", "65536"},
       "--lan-http-port: \"65536\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", "99999999999999999999"},
       "--lan-http-port: \"99999999999999999999\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", ""},
       "--lan-http-port: \"\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", "-1"},
       "--lan-http-port: \"-1\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", "+"},
       "--lan-http-port: \"+\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", "++80"},
       "--lan-http-port: \"++80\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", " 80"},
       "--lan-http-port: \" 80\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", "0x50"},
       "--lan-http-port: \"0x50\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-tls-port", "--no-browser"},
       "--lan-tls-port: \"--no-browser\" is not a port number; use a number from 1 to 65535."},
      {{"--lan", "--lan-http-port", "8443"},
       "Choose two different nonzero ports: --lan-http-port and --lan-tls-port are both 8443 "
       "(unless given, they are 8081 and 8443); give one of them another number."},
      {{"--lan", "--lan-tls-port", "8081"},
       "Choose two different nonzero ports: --lan-http-port and --lan-tls-port are both 8081 "
       "(unless given, they are 8081 and 8443); give one of them another number."},
      {{"--lan", "--lan-http-port", "0"},
       "Choose two different nonzero ports: --lan-http-port is 0; use numbers from 1 to 65535."},
      {{"--lan", "--lan-tls-port", "0"},
       "Choose two different nonzero ports: --lan-tls-port is 0; use numbers from 1 to 65535."},
      {{"--lan", "--lan-http-port", "0", "--lan-tls-port", "0"},
       "Choose two different nonzero ports: --lan-http-port and --lan-tls-port are both 0; use numbers from 1 to "
       "65535."},
      // The port check comes after every option was read: an unknown option wins.
      {{"--lan", "--lan-tls-port", "0", "--what"}, "Unknown option: --what. Use --help."},
      // Equal ports are fine again once the later option moves one of them away.
      {{"--lan", "--lan-http-port", "8443", "--lan-tls-port", "9443"}, "<no error>"},
  };
  // The arguments are joined into the failure message so a broken case can be found in the table.
  for (const auto& c : cases) {
    std::string joined;
    for (const auto& a : c.args) joined += a + " ";
    EXPECT_EQ(error_of(parse(c.args)), c.error) << joined;
  }
}

TEST(CommandLine, HomeOptionValues) {
  // --lan-http-port is given twice, and the later "08001" wins, which also shows leading zeros and
  // a leading plus are accepted in ports.
  const auto r = parse({"--lan-tls-port", "+9443", "--lan-http-port", "8000", "--lan-http-port", "08001",
                        "--lan-ip", "10.0.0.7", "--no-browser", "--lan-state", "/srv/relay state"});
  const auto* cl = std::get_if<CommandLine>(&r);
  ASSERT_NE(cl, nullptr) << error_of(r);
  ASSERT_EQ(cl->mode, RunMode::home);
  ASSERT_TRUE(cl->home.has_value());
  EXPECT_EQ(cl->home->tls_port, 9443);
  EXPECT_EQ(cl->home->http_port, 8001);  // given twice: the last one counts
  ASSERT_TRUE(cl->home->lan_ip.has_value());
  EXPECT_EQ(cl->home->lan_ip->to_string(), "10.0.0.7");
  EXPECT_FALSE(cl->home->open_browser);
  // The state path keeps its inner space unchanged.
  EXPECT_EQ(cl->home->state_dir, std::filesystem::path("/srv/relay state"));

  // "--lan" alone gives ports 8081 and 8443, opens the browser and leaves the LAN address unset.
  const auto defaults = parse({"--lan"});
  const auto& home = *std::get<CommandLine>(defaults).home;
  EXPECT_EQ(home.http_port, 8081);
  EXPECT_EQ(home.tls_port, 8443);
  EXPECT_TRUE(home.open_browser);
  EXPECT_FALSE(home.lan_ip.has_value());
}

TEST(CommandLine, StateDirectoryFromEnvironment) {
  struct Case {
    Env env;
    std::vector<std::string> extra;
    std::string expected;
  };
  // XDG_STATE_HOME is preferred over HOME, HOME gives .local/state under it, neither gives a
  // directory under ".", a set but empty variable yields a relative path, a trailing slash adds no
  // second one, and --lan-state overrides all of them.
  const Case cases[] = {
      {{{"XDG_STATE_HOME", "/var/lib/x"}, {"HOME", "/home/u"}}, {}, "/var/lib/x/quorvantis-relay"},
      {{{"HOME", "/home/u"}}, {}, "/home/u/.local/state/quorvantis-relay"},
      {{}, {}, "./quorvantis-relay"},
      // Set but empty still counts as set: the relative directory.
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/u"}}, {}, "quorvantis-relay"},
      {{{"HOME", ""}}, {}, ".local/state/quorvantis-relay"},
      {{{"XDG_STATE_HOME", "/var/lib/x/"}}, {}, "/var/lib/x/quorvantis-relay"},
      // Raw bytes, not necessarily UTF-8.
      {{{"XDG_STATE_HOME", "/tmp/\xff\xfe"}}, {}, "/tmp/\xff\xfe/quorvantis-relay"},
      {{{"XDG_STATE_HOME", "/var/lib/x"}}, {"--lan-state", "mine"}, "mine"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"--lan"};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = parse(args, c.env);
    ASSERT_TRUE(std::holds_alternative<CommandLine>(r)) << error_of(r);
    // native() compares the exact bytes of the path, so the non-UTF-8 case is checked byte for
    // byte.
    EXPECT_EQ(std::get<CommandLine>(r).home->state_dir.native(), c.expected);
  }
}

TEST(CommandLine, NonUtf8ArgumentStopsBeforeHelp) {
  // The UTF-8 check of arguments runs before help is honoured, and arguments are numbered from 1,
  // so the second one is "Argument 2".
  const auto r = parse({"--help", "\xc3\x28"});
  ASSERT_TRUE(std::holds_alternative<StartupError>(r));
  EXPECT_EQ(error_of(r), "Argument 2 is not valid UTF-8");
  // The same bytes in the environment are fine (paths are bytes).
  EXPECT_TRUE(std::holds_alternative<CommandLine>(parse({"--lan"}, {{"HOME", "\xc3\x28"}})));
}

TEST(Environment, BindAndOrigins) {
  struct Case {
    Env env;
    std::string bind;
    std::vector<std::string> origins;
  };
  const std::string site(kProductSiteOrigin);
  const Case cases[] = {
      {{}, "127.0.0.1:8090", {site}},
      {{{"QUORVANTIS_BIND", "0.0.0.0:80"}}, "0.0.0.0:80", {site}},
      {{{"QUORVANTIS_BIND", ""}}, "", {site}},  // set: used as given, fails at bind
      {{{"QUORVANTIS_BIND", "\xff:80"}}, "127.0.0.1:8090", {site}},
      {{{"QUORVANTIS_ORIGINS", " https://a.example , ,https://b.example"}},
       "127.0.0.1:8090",
       {"https://a.example", "https://b.example"}},
      {{{"QUORVANTIS_ORIGINS", ", ,\t,"}}, "127.0.0.1:8090", {}},
      {{{"QUORVANTIS_ORIGINS", ""}}, "127.0.0.1:8090", {}},
      {{{"QUORVANTIS_ORIGINS", "\xff"}}, "127.0.0.1:8090", {site}},
      {{{"QUORVANTIS_ORIGINS", "HTTPS://A.example/,https://a.example/"}},
       "127.0.0.1:8090",
       {"HTTPS://A.example/", "https://a.example/"}},
  };
  for (const auto& c : cases) {
    // std::get throws if finish_config returned an error, which gtest reports as a failure of the
    // test.
    const auto config = std::get<StartupConfig>(finish_config(CommandLine{}, lookup(c.env)));
    EXPECT_EQ(config.bind, c.bind);
    EXPECT_EQ(config.allowed_origins, c.origins);
  }
}

TEST(Environment, PerAddressLimits) {
  using limits::ClientAddressHeader;
  // Short names for the two accepted header settings, to keep the table rows readable.
  constexpr auto xff = ClientAddressHeader::x_forwarded_for;
  constexpr auto fwd = ClientAddressHeader::forwarded;
  struct Case {
    Env env;
    std::size_t connections;
    std::size_t rooms;
    std::size_t connections_per_48;
    std::size_t rooms_per_48;
    std::size_t proxies;
    ClientAddressHeader header;
    std::string error;  // empty: accepted
  };
  const std::string bad_header = "QUORVANTIS_CLIENT_ADDRESS_HEADER must be x-forwarded-for or forwarded";
  // By default 64 connections and 8 rooms per address, with /48 caps of twice those; setting only
  // the per-address cap to 16 and rooms to " 2 " gives /48 caps of 32 and 4, while a /48 cap that
  // is set is taken as given.
  const Case cases[] = {
      {{}, 64, 8, 128, 16, 0, xff, ""},
      // An unset /48 cap follows its per-address cap; a set one stands alone.
      {{{"QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", "16"}, {"QUORVANTIS_MAX_ROOMS_PER_ADDRESS", " 2 "}},
       16, 2, 32, 4, 0, xff, ""},
      {{{"QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48", "100"}, {"QUORVANTIS_MAX_ROOMS_PER_IPV6_48", "5"}},
       64, 8, 100, 5, 0, xff, ""},
      {{{"QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", "16"}, {"QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48", "8"}},
       16, 8, 8, 16, 0, xff, ""},
      {{{"QUORVANTIS_TRUSTED_PROXIES", "127.0.0.1, 10.0.0.0/8"}}, 64, 8, 128, 16, 2, xff, ""},
      {{{"QUORVANTIS_TRUSTED_PROXIES", ""}}, 64, 8, 128, 16, 0, xff, ""},
      {{{"QUORVANTIS_CLIENT_ADDRESS_HEADER", "forwarded"}}, 64, 8, 128, 16, 0, fwd, ""},
      {{{"QUORVANTIS_CLIENT_ADDRESS_HEADER", " Forwarded "}}, 64, 8, 128, 16, 0, fwd, ""},
      {{{"QUORVANTIS_CLIENT_ADDRESS_HEADER", "X-Forwarded-For"}}, 64, 8, 128, 16, 0, xff, ""},
      {{{"QUORVANTIS_CLIENT_ADDRESS_HEADER", ""}}, 0, 0, 0, 0, 0, xff, bad_header},
      {{{"QUORVANTIS_CLIENT_ADDRESS_HEADER", "x-real-ip"}}, 0, 0, 0, 0, 0, xff, bad_header},
      {{{"QUORVANTIS_CLIENT_ADDRESS_HEADER", "x-forwarded-for, forwarded"}}, 0, 0, 0, 0, 0, xff, bad_header},
      {{{"QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", "0"}}, 0, 0, 0, 0, 0, xff,
       "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS must be a whole number of at least 1"},
      {{{"QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", "12x"}}, 0, 0, 0, 0, 0, xff,
       "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS must be a whole number of at least 1"},
      {{{"QUORVANTIS_MAX_ROOMS_PER_ADDRESS", ""}}, 0, 0, 0, 0, 0, xff,
       "QUORVANTIS_MAX_ROOMS_PER_ADDRESS must be a whole number of at least 1"},
      {{{"QUORVANTIS_MAX_ROOMS_PER_ADDRESS", "-3"}}, 0, 0, 0, 0, 0, xff,
       "QUORVANTIS_MAX_ROOMS_PER_ADDRESS must be a whole number of at least 1"},
      {{{"QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48", "0"}}, 0, 0, 0, 0, 0, xff,
       "QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48 must be a whole number of at least 1"},
      {{{"QUORVANTIS_MAX_ROOMS_PER_IPV6_48", "many"}}, 0, 0, 0, 0, 0, xff,
       "QUORVANTIS_MAX_ROOMS_PER_IPV6_48 must be a whole number of at least 1"},
      {{{"QUORVANTIS_TRUSTED_PROXIES", "127.0.0.1,proxy.lan"}}, 0, 0, 0, 0, 0, xff,
       "QUORVANTIS_TRUSTED_PROXIES: not an address or network: proxy.lan"},
  };
  // Rows with an error text check only the message; their numeric fields are unused zeros.
  for (const auto& c : cases) {
    const auto finished = finish_config(CommandLine{}, lookup(c.env));
    if (!c.error.empty()) {
      ASSERT_TRUE(std::holds_alternative<StartupError>(finished)) << c.error;
      EXPECT_EQ(std::get<StartupError>(finished).message, c.error);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<StartupConfig>(finished));
    const auto& config = std::get<StartupConfig>(finished);
    EXPECT_EQ(config.max_connections_per_address, c.connections);
    EXPECT_EQ(config.max_rooms_per_address, c.rooms);
    EXPECT_EQ(config.max_connections_per_ipv6_48, c.connections_per_48);
    EXPECT_EQ(config.max_rooms_per_ipv6_48, c.rooms_per_48);
    EXPECT_EQ(config.trusted_proxies.networks.size(), c.proxies);
    EXPECT_EQ(config.trusted_proxies.header, c.header);
  }
}

TEST(Environment, OriginsTrimUnicodeWhiteSpace) {
  // No-break space, ideographic space, line separator and a vertical tab around
  // the pieces; a zero-width space is not white space and stays.
  EXPECT_EQ(split_origins("\xc2\xa0https://a.example\xe3\x80\x80,\xe2\x80\xa8\vhttps://b.example\xc2\x85"),
            (std::vector<std::string>{"https://a.example", "https://b.example"}));
  // A zero-width space at the start is not trimmed and stays part of the origin.
  EXPECT_EQ(split_origins("\xe2\x80\x8bhttps://a.example"),
            (std::vector<std::string>{"\xe2\x80\x8bhttps://a.example"}));
  // Only the ends of each piece are trimmed; a space inside an origin is kept.
  EXPECT_EQ(split_origins("https://a b.example"), (std::vector<std::string>{"https://a b.example"}));
}

TEST(Parsers, Ports) {
  struct Case {
    std::string text;
    int value;  // -1: an error
  };
  // Zero parses here and is only refused later by the port check; a single leading plus and
  // leading zeros are accepted, while a sign after the plus, a separator, a non-ASCII character
  // and trailing space are rejected.
  const Case cases[] = {{"0", 0},      {"1", 1},      {"65535", 65535}, {"+9443", 9443}, {"0008443", 8443},
                        {"65536", -1}, {"+-1", -1},   {"1_000", -1},    {"٣", -1},       {"80 ", -1}};
  for (const auto& c : cases) {
    const auto r = parse_port(c.text);
    if (c.value < 0) {
      EXPECT_TRUE(std::holds_alternative<std::string>(r)) << c.text;
    } else {
      ASSERT_TRUE(std::holds_alternative<std::uint16_t>(r)) << c.text;
      EXPECT_EQ(std::get<std::uint16_t>(r), c.value) << c.text;
    }
  }
}

TEST(Parsers, Ipv4) {
  // Exactly four dotted parts of 0 to 255 with no leading zeros and no surrounding space; unlike
  // ports, "01" and "0004" are refused.
  const std::pair<std::string, bool> cases[] = {
      {"0.0.0.0", true},      {"255.255.255.255", true}, {"192.168.1.20", true}, {"1.2.3", false},
      {"1.2.3.4.5", false},   {"1.2.3.4.", false},       {".1.2.3", false},      {"01.2.3.4", false},
      {"256.1.1.1", false},   {"1.2.3.-4", false},       {"1..3.4", false},      {"", false},
      {" 1.2.3.4", false},    {"1.2.3.4 ", false},       {"1.2.3.0004", false},  {"::1", false},
  };
  for (const auto& [text, ok] : cases) EXPECT_EQ(parse_ipv4(text).has_value(), ok) << text;
}

TEST(Parsers, Utf8) {
  const std::pair<std::string, bool> cases[] = {
      {"", true},           {"plain", true},     {"caf\xc3\xa9", true}, {"\xf0\x9f\x8e\xae", true},
      {"\xc3", false},      {"\xc0\xaf", false},  // overlong "/"
      {"\xed\xa0\x80", false},                    // a surrogate
      {"\xf4\x90\x80\x80", false},                // past U+10FFFF
      {"\x80", false},
  };
  // Each case prints its text on failure so a broken case can be found.
  for (const auto& [text, ok] : cases) EXPECT_EQ(is_valid_utf8(text), ok) << text;
}

}  // namespace
}  // namespace qv::front
