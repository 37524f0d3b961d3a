// The ICE server list and the TURN REST credentials.
#include <gtest/gtest.h>

#include <map>

#include "lobby/ice_servers.hpp"

namespace qv::lobby {
namespace {

// Makes an EnvReader that looks names up in its own copy of `vars`. A name not in the map gives
// nullopt, so an unset variable differs from one set to "".
EnvReader env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A 32-hex-character room id. It becomes the middle field of the TURN username.
constexpr std::string_view kRoom = "0123456789abcdef0123456789abcdef";

// The list is split on commas, spaces and tabs are trimmed from each piece, and empty pieces are
// dropped. Colons, ports and ?query parts are kept as they are.
TEST(UrlList, SplitsTrimsAndDropsEmptyPieces) {
  struct Case {
    std::string_view value;
    std::vector<std::string> urls;
  };
  const Case cases[] = {
      {"", {}},
      {" , ,", {}},
      {"stun:a.example:3478", {"stun:a.example:3478"}},
      {"  stun:a.example:3478 ,, \tstun:b.example:3478  ", {"stun:a.example:3478", "stun:b.example:3478"}},
      {"turn:x?transport=udp,turns:x:5349", {"turn:x?transport=udp", "turns:x:5349"}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_url_list(c.value), c.urls) << c.value;
}

// The username is "expiry:room:player", where expiry is the given Unix time plus 600. For example
// 1,800,000,000 gives 1,800,000,600. A time of 0 or below gives 600.
TEST(TurnCredentials, UsernameCarriesExpiryRoomAndPlayer) {
  EXPECT_EQ(turn_username(1'800'000'000, kRoom, 2), "1800000600:0123456789abcdef0123456789abcdef:2");
  // A wall clock before the epoch still gives a credential that expires, at 600.
  EXPECT_EQ(turn_username(-5, kRoom, 65534), "600:0123456789abcdef0123456789abcdef:65534");
  EXPECT_EQ(turn_username(0, kRoom, 1), "600:0123456789abcdef0123456789abcdef:1");
}

// HMAC-SHA1 gives a 20-byte digest, and its base64 form is always 28 characters including one "="
// of padding.
TEST(TurnCredentials, CredentialIsBase64HmacSha1OfUsername) {
  // Reference values made with:
  //   printf '%s' USERNAME | openssl dgst -sha1 -hmac SECRET -binary | base64
  struct Case {
    std::string_view secret, username, credential;
  };
  const Case cases[] = {
      {"turn-shared-secret", "1800000600:0123456789abcdef0123456789abcdef:2", "AKbmFTrPSm9UAag51J/hPXTjG5m="},
      {"k", "600:0123456789abcdef0123456789abcdef:65534", "J7DEa6m5hvBkg6n++YcG3MZ/TDU="},
  };
  for (const auto& c : cases) {
    const auto credential = turn_credential(c.secret, c.username);
    EXPECT_EQ(credential, c.credential) << c.username;
    EXPECT_EQ(credential.size(), 28u);
  }
}

// A STUN entry needs a non-empty URL list. A TURN entry needs both a non-empty URL list and a
// non-empty secret. A variable that is not valid UTF-8 drops its entry. When both entries exist,
// STUN comes first.
TEST(IceServers, EntriesFollowTheConfiguredVariables) {
  const std::string stun = " stun:a.example:3478 , , stun:b.example:3478 ";
  const std::string turn = "turn:t.example:3478?transport=udp, turns:t.example:5349";
  struct Case {
    const char* label;
    std::map<std::string, std::string> vars;
    bool stun_entry, turn_entry;
  };
  const Case cases[] = {
      {"nothing set", {}, false, false},
      {"stun only", {{"QUORVANTIS_STUN_URLS", stun}}, true, false},
      {"turn urls without secret", {{"QUORVANTIS_STUN_URLS", stun}, {"QUORVANTIS_TURN_URLS", turn}}, true, false},
      {"empty secret", {{"QUORVANTIS_TURN_URLS", turn}, {"QUORVANTIS_TURN_SECRET", ""}}, false, false},
      {"secret without turn urls", {{"QUORVANTIS_TURN_SECRET", "s"}, {"QUORVANTIS_TURN_URLS", " , "}}, false, false},
      {"turn only", {{"QUORVANTIS_TURN_URLS", turn}, {"QUORVANTIS_TURN_SECRET", "s"}}, false, true},
      {"both",
       {{"QUORVANTIS_STUN_URLS", stun}, {"QUORVANTIS_TURN_URLS", turn}, {"QUORVANTIS_TURN_SECRET", "s"}},
       true,
       true},
      {"stun list not valid UTF-8", {{"QUORVANTIS_STUN_URLS", "stun:\xff"}}, false, false},
      {"secret not valid UTF-8", {{"QUORVANTIS_TURN_URLS", turn}, {"QUORVANTIS_TURN_SECRET", "\xc0\x80"}}, false, false},
  };
  for (const auto& c : cases) {
    const auto servers = build_ice_servers(env_of(c.vars), 1'800'000'000, kRoom, 2);
    // The expected count is the number of entries the case allows. `i` then walks them in
    // STUN-then-TURN order.
    ASSERT_EQ(servers.size(), std::size_t(c.stun_entry) + std::size_t(c.turn_entry)) << c.label;
    std::size_t i = 0;
    if (c.stun_entry) {
      const auto& entry = servers[i++];
      EXPECT_EQ(entry.urls, (std::vector<std::string>{"stun:a.example:3478", "stun:b.example:3478"})) << c.label;
      EXPECT_FALSE(entry.username) << c.label;
      EXPECT_FALSE(entry.credential) << c.label;
    }
    if (c.turn_entry) {
      const auto& entry = servers[i++];
      EXPECT_EQ(entry.urls, (std::vector<std::string>{"turn:t.example:3478?transport=udp", "turns:t.example:5349"}))
          << c.label;
      EXPECT_EQ(entry.username, "1800000600:0123456789abcdef0123456789abcdef:2") << c.label;
      ASSERT_TRUE(entry.credential) << c.label;
      // The TURN credential is the HMAC of this same username keyed with the secret, tying the
      // entry to the credential function checked above.
      EXPECT_EQ(*entry.credential, turn_credential("s", *entry.username)) << c.label;
    }
  }
}

// The reader captures `vars` by reference, so setting a variable between two calls changes the
// result. Nothing set gives an empty list; one STUN URL gives one entry.
TEST(IceServers, EnvironmentIsReadAtEveryCall) {
  std::map<std::string, std::string> vars;
  EnvReader env = [&vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  };
  EXPECT_TRUE(build_ice_servers(env, 0, kRoom, 1).empty());
  vars["QUORVANTIS_STUN_URLS"] = "stun:a";
  EXPECT_EQ(build_ice_servers(env, 0, kRoom, 1).size(), 1u);
}

}  // namespace
}  // namespace qv::lobby
