#pragma once
// The home relay's own certificate authority and its TLS server certificate.
// Every device installs the CA once, so the CA is created once and never replaced
// behind the user's back; the server certificate is short-lived and reissued at
// start-up whenever it no longer fits the LAN address, the CA or the calendar.
#include <openssl/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "lan/ipv4.hpp"
#include "lan/outcome.hpp"

namespace qv::lan {

struct X509Free {
  void operator()(X509* p) const;
};
struct PkeyFree {
  void operator()(EVP_PKEY* p) const;
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

inline constexpr std::string_view kIncompleteCa =
    "Incomplete CA state. Restore both CA files from backup; do not silently replace trusted keys.";

// A stored server certificate older than this by file time is reissued.
inline constexpr std::int64_t kServerReuseSeconds = 330LL * 24 * 3600;  // 28,512,000

struct CaIssuer {
  std::shared_ptr<X509> cert;
  std::shared_ptr<EVP_PKEY> key;
};

struct CaMaterial {
  CaIssuer issuer;
  std::string ca_pem;       // exactly as read from or written to ca.crt
  std::string ca_der;       // DER of the first certificate of ca_pem
  std::string fingerprint;  // "AB:CD:..." (95 characters)
  // False for a CA made before CAs were limited to home-network addresses.
  bool name_constrained = true;
};

struct ServerMaterial {
  std::string chain_pem;  // server certificate, then the CA certificate
  std::string key_pem;
};

using WallTime = std::chrono::system_clock::time_point;

// Loads the CA from the state directory, or creates it when neither file exists.
// Its errors name the files and what restoring or deleting them means.
Outcome<CaMaterial> ensure_ca(const std::filesystem::path& state_dir, WallTime now);

// Reuses server.crt/server.key when they are young enough, readable and verify
// against the CA for `address` at `now`; otherwise issues and writes a new pair.
Outcome<ServerMaterial> ensure_server_certificate(const std::filesystem::path& state_dir,
                                                  const CaMaterial& ca, Ipv4 address,
                                                  WallTime now);

// SHA-256 of `der` as 32 upper-case hex pairs joined by ":".
std::string fingerprint_of(std::string_view der);

// The DER of the first certificate block of a PEM text, or nothing.
std::optional<std::string> first_certificate_der(std::string_view pem);

// Standard server-certificate verification of `chain_pem` (leaf first) with the
// certificate `ca_der` as the only trust anchor, for the IP name `address`.
// Returns nothing on success, else the verifier's reason.
std::optional<std::string> verify_server_chain(std::string_view chain_pem, std::string_view ca_der,
                                               Ipv4 address, WallTime now);

}  // namespace qv::lan
