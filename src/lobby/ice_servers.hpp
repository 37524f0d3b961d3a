#pragma once
// The ICE server list handed to a match player's browser: STUN servers and a TURN
// service with short-lived REST credentials. The deployment configures both through
// the environment, which is read afresh on every request so an operator can rotate
// the TURN secret without restarting the relay.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "wire/events.hpp"

namespace qv::lobby {

// Reads one environment variable; nothing when it is not set. Injected so tests set
// variables without touching the process environment.
using EnvReader = std::function<std::optional<std::string>(const char* name)>;

// The process environment.
std::optional<std::string> read_process_env(const char* name);

// The reader voice_config uses; the process environment unless a test replaced it.
// Only ever called with the state lock held.
const EnvReader& env_reader();
void set_env_reader(EnvReader reader);

// Lifetime of a TURN credential: the TURN service accepts it until now + 600 s.
inline constexpr std::int64_t kTurnCredentialSeconds = 600;

// A comma-separated URL list: pieces trimmed of white space, empty pieces dropped.
std::vector<std::string> split_url_list(std::string_view value);

// "E:room:player", E being the expiry in Unix seconds (600 when the wall clock is
// before the epoch).
std::string turn_username(std::int64_t unix_now, std::string_view room, std::uint16_t player);

// Standard Base64 of HMAC-SHA1(secret, username): always 28 characters.
std::string turn_credential(std::string_view secret, std::string_view username);

// The STUN entry (when STUN URLs are configured), then the TURN entry (when TURN URLs
// and a non-empty secret are configured), in that order. A variable that is missing
// or not valid UTF-8 counts as unset.
std::vector<wire::IceServer> build_ice_servers(const EnvReader& env, std::int64_t unix_now,
                                               std::string_view room, std::uint16_t player);

}  // namespace qv::lobby
