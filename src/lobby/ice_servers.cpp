/*
 * Builds the ICE server list handed to browsers from environment values: STUN addresses pass
 * through as given, while TURN addresses get a time-limited username and an HMAC-SHA1 credential
 * derived from a shared secret. Every value is read through one replaceable reader that defaults
 * to the process environment, and a value that is not valid UTF-8 counts as unset. A TURN entry
 * appears only when both its addresses and a non-empty secret are set, so a missing secret drops
 * TURN without any error.
 */
#include "lobby/ice_servers.hpp"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <cstdlib>
#include <stdexcept>

#include "base/utf8.hpp"

namespace qv::lobby {

namespace {

// A function-local static set up on first use; set_env_reader overwrites it for every later read.
EnvReader& reader_slot() {
  static EnvReader reader = read_process_env;
  return reader;
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// An empty reader makes every value read as unset.
std::optional<std::string> read_text(const EnvReader& env, const char* name) {
  auto value = env ? env(name) : std::nullopt;
  // A value that is not UTF-8 is treated as unset rather than forwarded to browsers
  // half-decoded.
  if (value && !valid_utf8(*value)) return std::nullopt;
  return value;
}

}  // namespace

std::optional<std::string> read_process_env(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

const EnvReader& env_reader() { return reader_slot(); }
// Passing an empty reader restores the process-environment reader instead of leaving none.
void set_env_reader(EnvReader reader) { reader_slot() = reader ? std::move(reader) : EnvReader(read_process_env); }

// Pieces are trimmed of ASCII white space and empty ones dropped: " stun:a , ,stun:b" gives two
// addresses, an empty value gives none.
std::vector<std::string> split_url_list(std::string_view value) {
  std::vector<std::string> urls;
  while (true) {
    const auto comma = value.find(',');
    auto piece = value.substr(0, comma);
    while (!piece.empty() && is_space(piece.front())) piece.remove_prefix(1);
    while (!piece.empty() && is_space(piece.back())) piece.remove_suffix(1);
    if (!piece.empty()) urls.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return urls;
}

std::string turn_username(std::int64_t unix_now, std::string_view room, std::uint16_t player) {
  // A negative clock is clamped to zero before the lifetime is added; the name reads
  // expiry:room:player.
  const std::int64_t expiry = (unix_now < 0 ? 0 : unix_now) + kTurnCredentialSeconds;
  std::string out = std::to_string(expiry);
  out += ':';
  out += room;
  out += ':';
  out += std::to_string(player);
  return out;
}

std::string turn_credential(std::string_view secret, std::string_view username) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int digest_len = 0;
  if (!HMAC(EVP_sha1(), secret.data(), static_cast<int>(secret.size()),
            reinterpret_cast<const unsigned char*>(username.data()), username.size(), digest.data(),
            &digest_len))
    throw std::runtime_error("HMAC-SHA1 failed");
  // Base64 of 20 bytes is 28 characters; EVP_EncodeBlock adds a terminating NUL.
  std::array<unsigned char, 4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1> text{};
  // The returned length excludes the NUL, so the string holds only the Base64 text.
  const int text_len = EVP_EncodeBlock(text.data(), digest.data(), static_cast<int>(digest_len));
  return std::string(reinterpret_cast<const char*>(text.data()), static_cast<std::size_t>(text_len));
}

std::vector<wire::IceServer> build_ice_servers(const EnvReader& env, std::int64_t unix_now,
                                               std::string_view room, std::uint16_t player) {
  std::vector<wire::IceServer> servers;
  const auto stun = read_text(env, "QUORVANTIS_STUN_URLS");
  if (auto urls = split_url_list(stun.value_or("")); !urls.empty())
    servers.push_back({std::move(urls), std::nullopt, std::nullopt});

  const auto turn = read_text(env, "QUORVANTIS_TURN_URLS");
  auto turn_urls = split_url_list(turn.value_or(""));
  const auto secret = read_text(env, "QUORVANTIS_TURN_SECRET");
  if (!turn_urls.empty() && secret && !secret->empty()) {
    auto username = turn_username(unix_now, room, player);
    auto credential = turn_credential(*secret, username);
    servers.push_back({std::move(turn_urls), std::move(username), std::move(credential)});
  }
  return servers;
}

}  // namespace qv::lobby
