#pragma once
// The command line and the environment, read once at start-up into StartupConfig.
//
// How start-up uses it:
//
//   auto parsed = parse_command_line(args, process_environment);
//   // HelpRequested -> kUsageText on standard output, exit 0
//   // StartupError  -> message + "\n" on standard error, exit 1
//   // CommandLine   -> (home relay mode chooses its LAN address here)
//   auto finished = finish_config(std::get<CommandLine>(parsed), process_environment);
//   // StartupError  -> message + "\n" on standard error, exit 1
//   StartupConfig config = std::get<StartupConfig>(finished);
//
// The environment is passed as a lookup so that tests can give their own.
#include <boost/asio/ip/address_v4.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "limits/address_slots.hpp"
#include "limits/client_address.hpp"
#include "lobby/state.hpp"

namespace qv::front {

inline constexpr std::string_view kUsageText =
    "Quorvantis LAN relay\n"
    "Double-click on Windows, or run --lan.\n"
    "Options: --lan-ip IP --lan-state DIRECTORY --lan-http-port 8081 --lan-tls-port 8443 --no-browser\n"
    "PTT and notifications are disabled. Close the console or press Ctrl+C to exit.\n";

inline constexpr std::string_view kDefaultBind = "127.0.0.1:8090";
inline constexpr std::string_view kStateDirName = "quorvantis-relay";

enum class RunMode { public_relay, home };

struct HomeRelayOptions {
  std::filesystem::path state_dir;
  std::optional<boost::asio::ip::address_v4> lan_ip;  // the final address is chosen later
  std::uint16_t http_port = 8081;
  std::uint16_t tls_port = 8443;
  bool open_browser = true;
};

struct StartupConfig {
  RunMode mode = RunMode::public_relay;
  std::optional<HomeRelayOptions> home;  // present in home relay mode only
  std::string bind;
  std::vector<std::string> allowed_origins;
  // Per-address limits (limits/client_address.hpp, limits/address_slots.hpp).
  limits::TrustedProxies trusted_proxies;  // with the header they write
  std::size_t max_connections_per_address = limits::kDefaultConnectionsPerAddress;
  std::size_t max_rooms_per_address = lobby::kDefaultRoomsPerAddress;
  std::size_t max_connections_per_ipv6_48 = limits::default_per_ipv6_48(limits::kDefaultConnectionsPerAddress);
  std::size_t max_rooms_per_ipv6_48 = limits::default_per_ipv6_48(lobby::kDefaultRoomsPerAddress);
};

// The value of an environment variable as raw bytes, or nothing when unset.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_environment(const char* name);

struct HelpRequested {};
struct VersionRequested {};
struct StartupError {
  std::string message;
};
struct CommandLine {
  RunMode mode = RunMode::public_relay;
  std::optional<HomeRelayOptions> home;
  // "--check": say what the relay would do with these settings, and stop.
  bool check = false;
  // Public relay mode: the arguments it ignores, in order, to be named on
  // standard error (startup_notes.hpp).
  std::vector<std::string> ignored;
};
using ParseResult = std::variant<HelpRequested, VersionRequested, StartupError, CommandLine>;

inline constexpr std::string_view kCheckOption = "--check";
inline constexpr std::string_view kVersionOption = "--version";

// Arguments after the program name, in order. In home relay mode the state
// directory falls back to XDG_STATE_HOME, then HOME, then ".". After "-h"/"--help",
// "--version" wins wherever it stands; "--check" is an option of both modes.
ParseResult parse_command_line(const std::vector<std::string>& args, const EnvLookup& env);

// Adds QUORVANTIS_BIND and QUORVANTIS_ORIGINS, and the per-address limits
// QUORVANTIS_TRUSTED_PROXIES, QUORVANTIS_CLIENT_ADDRESS_HEADER,
// QUORVANTIS_MAX_CONNECTIONS_PER_ADDRESS, QUORVANTIS_MAX_ROOMS_PER_ADDRESS,
// QUORVANTIS_MAX_CONNECTIONS_PER_IPV6_48 and QUORVANTIS_MAX_ROOMS_PER_IPV6_48
// (both modes read them all; an unset /48 cap is twice its per-address cap). An
// unusable limit is an error naming its variable: running with a limit other than
// the one the operator meant would fail silently.
std::variant<StartupConfig, StartupError> finish_config(CommandLine command_line, const EnvLookup& env);

// The pieces, for their own tests.
std::variant<std::uint16_t, std::string> parse_port(std::string_view text);  // value or error text
std::optional<boost::asio::ip::address_v4> parse_ipv4(std::string_view text);
inline constexpr std::string_view kIpv4ParseError = "invalid IPv4 address syntax";
std::vector<std::string> split_origins(std::string_view text);
bool is_valid_utf8(std::string_view text);
std::string_view trim_unicode_space(std::string_view text);

}  // namespace qv::front
