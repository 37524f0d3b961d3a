#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "wire/events.hpp"

namespace qv::wire {

// A status summary names running games without revealing the visitor id or room
// code behind them: the id is a short prefix of a one-way digest.
std::string current_game_id(std::string_view prefix, std::string_view key) {
  std::string input;
  input.reserve(prefix.size() + 1 + key.size());
  input.append(prefix).append(1, ':').append(key);

  // Fetched once: a fetch per call takes the provider lock, and a status summary
  // computes one id per room and per single-player visitor under the state lock.
  static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (!sha1 || EVP_Digest(input.data(), input.size(), digest, &length, sha1, nullptr) != 1 || length < 5) {
    // Only a broken crypto library gets here; an id must still be 10 hex digits.
    return std::string(10, '0');
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id(10, '0');
  for (int i = 0; i < 5; ++i) {
    id[2 * i] = kHex[digest[i] >> 4];
    id[2 * i + 1] = kHex[digest[i] & 0xF];
  }
  return id;
}

}  // namespace qv::wire
