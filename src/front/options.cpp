/*
 * Turns the program's arguments and environment into start-up settings in two steps.
 * parse_command_line chooses between help, version, public relay mode and home relay mode. Public
 * relay mode only records the arguments it ignores. Home relay mode reads its LAN options and
 * checks the two ports. finish_config then adds the bind address, allowed origins and per-address
 * limits from environment variables, whatever the mode. Both steps reach the environment only
 * through an EnvLookup, and the text helpers here (UTF-8 checks, Unicode trimming, port and IPv4
 * parsing, origin splitting) serve both.
 */
#include "front/options.hpp"

#include "base/unicode_space.hpp"
#include "base/utf8.hpp"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <cstdlib>

#include "front/product_site.hpp"

namespace qv::front {

// Copies the value out of getenv at once; a null result, an unset variable, becomes nothing.
std::optional<std::string> process_environment(const char* name) {
  if (const char* value = std::getenv(name)) return std::string(value);
  return std::nullopt;
}

namespace {

// Decodes one UTF-8 sequence starting at text[i]; returns its length, or 0 when
// it is not a well-formed sequence (overlong forms and surrogates included).
std::size_t utf8_sequence(std::string_view text, std::size_t i, char32_t& code) {
  const Utf8Scalar c = decode_utf8(text, i);
  code = c.value;
  return c.length;
}

// White_Space code points of Unicode.
bool is_unicode_space(char32_t c) { return qv::is_unicode_space(c); }

// The value of a variable that must be text: nothing when unset or not UTF-8.
std::optional<std::string> text_variable(const EnvLookup& env, const char* name) {
  auto value = env(name);
  // An unset variable passes through as nothing as well, so callers treat text that is not UTF-8
  // exactly like an unset variable and fall back to their default.
  if (value && !is_valid_utf8(*value)) return std::nullopt;
  return value;
}

// Fallback order is XDG_STATE_HOME/<name>, then HOME/.local/state/<name>, then <name> under the
// working directory.
std::filesystem::path default_state_dir(const EnvLookup& env) {
  if (auto xdg = env("XDG_STATE_HOME")) return std::filesystem::path(*xdg) / kStateDirName;
  if (auto home = env("HOME")) return std::filesystem::path(*home) / ".local/state" / kStateDirName;
  return std::filesystem::path(".") / kStateDirName;
}

bool selects_home_mode(const std::string& arg) {
  // Any argument beginning with "--lan-", even an unknown one such as "--lan-foo", selects home
  // mode. The option loop then refuses it as unknown instead of it being silently ignored.
  return arg == "--lan" || (arg.size() > 5 && arg.starts_with("--lan-"));
}

}  // namespace

bool is_valid_utf8(std::string_view text) { return valid_utf8(text); }

std::string_view trim_unicode_space(std::string_view text) {
  // Leading: decode forwards.
  std::size_t start = 0;
  char32_t code = 0;
  while (start < text.size()) {
    const std::size_t len = utf8_sequence(text, start, code);
    // Stops at the first code point that is not White_Space, or at a byte that does not start a
    // well-formed sequence; such bytes are kept, not trimmed.
    if (len == 0 || !is_unicode_space(code)) break;
    start += len;
  }
  // Trailing: step back over continuation bytes to the start of the last sequence.
  std::size_t end = text.size();
  while (end > start) {
    std::size_t begin = end - 1;
    while (begin > start && (static_cast<unsigned char>(text[begin]) & 0xC0) == 0x80) --begin;
    const std::size_t len = utf8_sequence(text, begin, code);
    // The sequence decoded at begin must end exactly at end; otherwise the tail is not one whole
    // code point and trimming stops. For "a" followed by C2 A0, begin steps back from A0 to C2,
    // decodes NO-BREAK SPACE of length 2, and end moves back two bytes.
    if (len != end - begin || !is_unicode_space(code)) break;
    end = begin;
  }
  return text.substr(start, end - start);
}

std::vector<std::string> split_origins(std::string_view text) {
  std::vector<std::string> origins;
  while (true) {
    const std::size_t comma = text.find(',');
    // substr(0, npos) takes the rest, so the last piece is handled in the same pass. Pieces that
    // are empty after trimming are dropped: " a , ,b," gives ["a", "b"].
    const std::string_view piece = trim_unicode_space(text.substr(0, comma));
    if (!piece.empty()) origins.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return origins;
}

std::variant<std::uint16_t, std::string> parse_port(std::string_view text) {
  if (text.empty()) return std::string("cannot parse integer from empty string");
  std::string_view digits = text;
  // A single leading '+' is accepted, so "+80" gives 80 while "+" alone is an invalid digit. Zero
  // passes here; callers refuse it themselves.
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string("invalid digit found in string");
  std::uint32_t value = 0;
  bool too_large = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::string("invalid digit found in string");
    // Once the value passes 65535 it stops accumulating, so a long run of digits cannot wrap the
    // 32-bit value back into range. The remaining characters are still checked. For "70000", 7000
    // after four digits becomes 70000 and sets too_large.
    if (!too_large) {
      value = value * 10 + static_cast<std::uint32_t>(c - '0');
      too_large = value > 65535;
    }
  }
  // An invalid digit anywhere is reported before the size, whatever its position.
  if (too_large) return std::string("number too large to fit in target type");
  return static_cast<std::uint16_t>(value);
}

std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text) {
  boost::asio::ip::address_v4::bytes_type bytes{};
  for (std::size_t octet = 0; octet < 4; ++octet) {
    if (octet > 0) {
      if (text.empty() || text.front() != '.') return std::nullopt;
      text.remove_prefix(1);
    }
    std::size_t len = 0;
    unsigned value = 0;
    // Reading at most four digits keeps value small, and a fourth digit shows up as len > 3:
    // "1234.0.0.1" is refused.
    while (len < text.size() && len < 4 && text[len] >= '0' && text[len] <= '9') {
      value = value * 10 + static_cast<unsigned>(text[len] - '0');
      ++len;
    }
    // "010" could mean octal to some readers; refuse leading zeros outright.
    if (len == 0 || len > 3 || value > 255 || (len > 1 && text[0] == '0')) return std::nullopt;
    bytes[octet] = static_cast<unsigned char>(value);
    text.remove_prefix(len);
  }
  if (!text.empty()) return std::nullopt;
  return boost::asio::ip::address_v4(bytes);
}

ParseResult parse_command_line(const std::vector<std::string>& args, const EnvLookup& env) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Invalid UTF-8 is reported first, by 1-based position, before help, version or any option is
    // looked at.
    if (!is_valid_utf8(args[i])) {
      return StartupError{"Argument " + std::to_string(i + 1) + " is not valid UTF-8"};
    }
  }
  // Help wins over every error, wherever it stands.
  if (std::any_of(args.begin(), args.end(), [](const std::string& a) { return a == "-h" || a == "--help"; })) {
    return HelpRequested{};
  }
  // Checked after help, so "--version --help" still gives help.
  if (std::find(args.begin(), args.end(), kVersionOption) != args.end()) return VersionRequested{};
  const bool check = std::find(args.begin(), args.end(), kCheckOption) != args.end();
  // Without a home relay option the relay runs publicly and ignores every other
  // argument (it names them, so that a mistyped option does not pass unseen).
  if (std::none_of(args.begin(), args.end(), selects_home_mode)) {
    CommandLine public_relay;
    public_relay.check = check;
    // Everything but --check goes to ignored, in the order given, so that start-up can name it.
    std::copy_if(args.begin(), args.end(), std::back_inserter(public_relay.ignored),
                 [](const std::string& a) { return a != kCheckOption; });
    return public_relay;
  }

  HomeRelayOptions home;
  std::optional<std::filesystem::path> state_dir;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // An option that takes a value consumes the next argument, whatever it is.
    const auto value = [&](std::string_view missing) -> std::variant<std::string, StartupError> {
      if (i + 1 >= args.size()) return StartupError{std::string(missing)};
      // Advancing i means the value is never read as an option: "--lan-state --no-browser" makes
      // the state directory "--no-browser".
      return args[++i];
    };
    // A value that does not parse is named by its option and the range it must lie
    // in: "invalid digit" alone leaves a person guessing what was meant.
    const auto port = [&](std::string_view missing, std::uint16_t& out) -> std::optional<StartupError> {
      auto text = value(missing);
      if (auto* error = std::get_if<StartupError>(&text)) return *error;
      const std::string& given = std::get<std::string>(text);
      auto parsed = parse_port(given);
      if (std::holds_alternative<std::string>(parsed))
        return StartupError{arg + ": \"" + given + "\" is not a port number; use a number from 1 to 65535."};
      out = std::get<std::uint16_t>(parsed);
      return std::nullopt;
    };

    // Both were accounted for before the loop. A repeated option simply overwrites the earlier
    // value, so the last one wins.
    if (arg == "--lan" || arg == kCheckOption) {
      continue;
    } else if (arg == "--no-browser") {
      home.open_browser = false;
    } else if (arg == "--lan-ip") {
      auto text = value("Missing LAN IP");
      if (auto* error = std::get_if<StartupError>(&text)) return *error;
      auto ip = parse_ipv4(std::get<std::string>(text));
      if (!ip) return StartupError{arg + ": " + std::string(kIpv4ParseError)};
      home.lan_ip = *ip;
    } else if (arg == "--lan-state") {
      auto text = value("Missing state directory");
      if (auto* error = std::get_if<StartupError>(&text)) return *error;
      state_dir = std::filesystem::path(std::get<std::string>(text));
    } else if (arg == "--lan-http-port") {
      if (auto error = port("Missing HTTP port", home.http_port)) return *error;
    } else if (arg == "--lan-tls-port") {
      if (auto error = port("Missing TLS port", home.tls_port)) return *error;
    } else {
      // Unlike public mode, home mode fails on an argument it does not know.
      return StartupError{"Unknown option: " + arg + ". Use --help."};
    }
  }
  // Says which port is wrong: the defaults (8081, 8443) are easy to collide with unseen.
  if (home.http_port == 0 || home.tls_port == 0 || home.http_port == home.tls_port) {
    std::string which;
    if (home.http_port == 0 && home.tls_port == 0) which = "--lan-http-port and --lan-tls-port are both 0";
    else if (home.http_port == 0) which = "--lan-http-port is 0";
    else if (home.tls_port == 0) which = "--lan-tls-port is 0";
    if (!which.empty())
      return StartupError{"Choose two different nonzero ports: " + which + "; use numbers from 1 to 65535."};
    // Reached only when both ports are nonzero and equal. The defaults are quoted because setting
    // just one port to the other's default, for example --lan-http-port 8443, collides with it.
    const HomeRelayOptions defaults;
    return StartupError{"Choose two different nonzero ports: --lan-http-port and --lan-tls-port are both " +
                        std::to_string(home.http_port) + " (unless given, they are " +
                        std::to_string(defaults.http_port) + " and " + std::to_string(defaults.tls_port) +
                        "); give one of them another number."};
  }
  // Resolved after every option is read, so --lan-state anywhere on the line overrides the
  // environment fallback.
  home.state_dir = state_dir ? *state_dir : default_state_dir(env);
  return CommandLine{RunMode::home, std::move(home), check, {}};
}

namespace {

// A whole number of at least 1, in plain decimal digits; nothing otherwise.
std::optional<std::size_t> positive_count(std::string_view text) {
  std::size_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars takes no sign or spaces and reports overflow as an error, and the end check refuses
  // trailing characters: "12x" and "0" give nothing, "12" gives 12.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value == 0) return std::nullopt;
  return value;
}

std::optional<StartupError> read_count(const EnvLookup& env, const char* name, std::size_t& out) {
  const auto text = env(name);
  // An unset variable leaves out at its default. A set one must parse after trimming, so " 40 "
  // gives 40 but an empty value is an error.
  if (!text) return std::nullopt;
  const auto value = positive_count(trim_unicode_space(*text));
  if (!value) return StartupError{std::string(name) + " must be a whole number of at least 1"};
  out = *value;
  return std::nullopt;
}

}  // namespace

std::variant<StartupConfig, StartupError> finish_config(CommandLine command_line, const EnvLookup& env) {
  StartupConfig config;
  config.mode = command_line.mode;
  config.home = std::move(command_line.home);
  // Non-UTF-8 text falls back to kDefaultBind just as an unset variable does.
  config.bind = text_variable(env, "QUORVANTIS_BIND").value_or(std::string(kDefaultBind));
  if (auto origins = text_variable(env, "QUORVANTIS_ORIGINS")) {
    // A set value replaces the default origin entirely; text holding only commas and spaces leaves
    // the list empty.
    config.allowed_origins = split_origins(*origins);
  } else {
    config.allowed_origins = {std::string(kProductSiteOrigin)};
  }
  if (auto proxies = env("QUORVANTIS_TRUSTED_PROXIES")) {
    std::string bad;
    // Read raw through env, not text_variable; the parser reports the offending entry through bad
    // for the message.
    auto parsed = limits::parse_trusted_proxies(*proxies, &bad);
    if (!parsed) return StartupError{"QUORVANTIS_TRUSTED_PROXIES: not an address or network: " + bad};
    config.trusted_proxies = std::move(*parsed);
  }
  if (auto header = env("QUORVANTIS_CLIENT_ADDRESS_HEADER")) {
    auto parsed = limits::parse_client_address_header(trim_unicode_space(*header));
    if (!parsed) return StartupError{"QUORVANTIS_CLIENT_ADDRESS_HEADER must be x-forwarded-for or forwarded"};
    config.trusted_proxies.header = *parsed;
  }
  if (auto error = read_count(env, "QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS", config.max_connections_per_address))
    return *error;
  if (auto error = read_count(env, "QUORVANTIS_MAX_ROOMS_PER_ADDRESS", config.max_rooms_per_address)) return *error;
  // The /48 caps are derived from the per-address caps already read, and only then overridden by
  // their own variables. QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS=10 alone therefore gives a /48 cap
  // of default_per_ipv6_48(10).
  config.max_connections_per_ipv6_48 = limits::default_per_ipv6_48(config.max_connections_per_address);
  config.max_rooms_per_ipv6_48 = limits::default_per_ipv6_48(config.max_rooms_per_address);
  if (auto error = read_count(env, "QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48", config.max_connections_per_ipv6_48))
    return *error;
  if (auto error = read_count(env, "QUORVANTIS_MAX_ROOMS_PER_IPV6_48", config.max_rooms_per_ipv6_48)) return *error;
  return config;
}

}  // namespace qv::front
