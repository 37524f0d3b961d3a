/*
 * Keeps a self-signed certificate authority, and a TLS server certificate signed by it, in the
 * state directory. ensure_ca either loads ca.crt and ca-key.pem or, when neither exists, creates
 * both; both paths end in finish_ca, which stores the CA's DER and SHA-256 fingerprint.
 * ensure_server_certificate reuses server.crt and server.key when reusable_server_certificate
 * accepts them. Otherwise it issues a P-256 key and a certificate for the LAN address and writes
 * the leaf followed by the CA. OpenSSL objects live in X509Ptr, PkeyPtr and BioPtr, and error
 * paths drain the OpenSSL error queue so stale entries do not leak into later messages.
 */
#include "lan/certificates.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <vector>

#include "base/random.hpp"
#include "lan/startup_messages.hpp"
#include "lan/state_files.hpp"

namespace qv::lan {

// The deleter bodies live here, so the header needs only the OpenSSL forward declarations.
void X509Free::operator()(X509* p) const { X509_free(p); }
void PkeyFree::operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }

namespace {

// Seconds per day, used to turn validity days into seconds.
constexpr std::int64_t kDay = 24 * 3600;
constexpr std::int64_t kBackdate = 5 * 60;  // tolerate a device clock a few minutes behind

struct BioFree {
  void operator()(BIO* p) const { BIO_free(p); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

// The newest OpenSSL error as text, with a fallback that names the step.
std::string ssl_error(std::string_view step) {
  // Only one queued code goes into the text; ERR_clear_error then discards the rest.
  unsigned long code = ERR_get_error();
  std::string text(step);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

BioPtr memory_bio(std::string_view text) {
  // A read-only BIO over the caller's bytes, not a copy, so `text` must outlive it.
  return BioPtr(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  // The returned pointer refers into the BIO's own buffer, so the bytes are copied before the BIO
  // is freed.
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(n));
}

std::int64_t unix_seconds(WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Yields null when generation fails; callers turn that into an error.
PkeyPtr generate_p256() { return PkeyPtr(EVP_EC_gen("P-256")); }

std::optional<std::string> key_pem(EVP_PKEY* key) {
  BioPtr out(BIO_new(BIO_s_mem()));
  // PEM_write_bio_PrivateKey writes PKCS #8 ("BEGIN PRIVATE KEY").
  if (!out || PEM_write_bio_PrivateKey(out.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return std::nullopt;
  return bio_text(out.get());
}

std::optional<std::string> cert_pem(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) return std::nullopt;
  return bio_text(out.get());
}

PkeyPtr parse_key(std::string_view pem) {
  BioPtr in = memory_bio(pem);
  return PkeyPtr(in ? PEM_read_bio_PrivateKey(in.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::vector<X509Ptr> parse_certificates(std::string_view pem) {
  std::vector<X509Ptr> certs;
  BioPtr in = memory_bio(pem);
  if (!in) return certs;
  while (X509* c = PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr)) certs.emplace_back(c);
  ERR_clear_error();  // the end of the text reads as "no start line"
  return certs;
}

X509Ptr certificate_from_der(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  // d2i_X509 advances `p` past what it read; only the parsed object is kept.
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

std::optional<std::string> der_of(X509* cert) {
  unsigned char* buf = nullptr;
  // With `buf` null, i2d_X509 allocates the buffer itself, which is why OPENSSL_free follows the
  // copy.
  int n = i2d_X509(cert, &buf);
  if (n <= 0) return std::nullopt;
  std::string der(reinterpret_cast<char*>(buf), static_cast<std::size_t>(n));
  OPENSSL_free(buf);
  return der;
}

// A positive random serial of 127 bits, as the Web PKI expects (unique, unguessable).
bool set_random_serial(X509* cert) {
  unsigned char bytes[16];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
  // Clearing the top bit keeps the DER INTEGER positive. Examples: a first byte of 0x80 becomes
  // 0x01, and 0xFE becomes 0x7F.
  bytes[0] &= 0x7F;
  bytes[0] |= 0x01;  // never a leading zero octet
  BIGNUM* bn = BN_bin2bn(bytes, sizeof bytes, nullptr);
  bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert)) != nullptr;
  BN_free(bn);
  return ok;
}

bool set_validity(X509* cert, std::int64_t now, std::int64_t days) {
  // Example: now = 1,000,000 with days = 365 gives notBefore 999,700 and notAfter 1,000,000 +
  // 31,536,000 = 32,536,000.
  return ASN1_TIME_set(X509_getm_notBefore(cert), static_cast<time_t>(now - kBackdate)) &&
         ASN1_TIME_set(X509_getm_notAfter(cert), static_cast<time_t>(now + days * kDay));
}

bool set_common_name(X509_NAME* name, const std::string& cn) {
  // A length of -1 means the text runs to its NUL; a location of -1 appends the entry.
  return X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                    reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                    0) == 1;
}

bool add_extension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores its own copy, so the local extension is freed on both outcomes.
  X509_EXTENSION_free(ext);
  return ok;
}

// A subtree of IPv4 addresses: 8 octets, the network then the mask.
GENERAL_SUBTREE* ipv4_subtree(std::uint32_t network, unsigned prefix) {
  // Prefix 0 is handled apart because shifting a 32-bit value by 32 is undefined. Example: network
  // 0xAC100000 with prefix 12 gives mask 0xFFF00000 and octets AC 10 00 00 FF F0 00 00.
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  unsigned char octets[8];
  for (int i = 0; i < 4; ++i) {
    octets[i] = static_cast<unsigned char>(network >> (24 - 8 * i));
    octets[4 + i] = static_cast<unsigned char>(mask >> (24 - 8 * i));
  }
  GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
  ASN1_OCTET_STRING* ip = ASN1_OCTET_STRING_new();
  // On any failure both objects are freed; the OpenSSL free functions accept null.
  if (!subtree || !subtree->base || !ip || ASN1_OCTET_STRING_set(ip, octets, sizeof octets) != 1) {
    GENERAL_SUBTREE_free(subtree);
    ASN1_OCTET_STRING_free(ip);
    return nullptr;
  }
  // set0 hands ownership of `ip` to the subtree, so `ip` is not freed here.
  GENERAL_NAME_set0_value(subtree->base, GEN_IPADD, ip);
  return subtree;
}

// The empty DNS name: as a constraint it matches every DNS name.
GENERAL_SUBTREE* every_dns_name() {
  GENERAL_SUBTREE* subtree = GENERAL_SUBTREE_new();
  ASN1_IA5STRING* empty = ASN1_IA5STRING_new();
  if (!subtree || !subtree->base || !empty) {
    GENERAL_SUBTREE_free(subtree);
    ASN1_IA5STRING_free(empty);
    return nullptr;
  }
  // Ownership of `empty` moves to the subtree, as with the IP octets.
  GENERAL_NAME_set0_value(subtree->base, GEN_DNS, empty);
  return subtree;
}

// A device that trusts this CA trusts whatever it signs. So that a stolen CA key
// cannot vouch for a bank or any other site, the CA may only sign for the
// addresses a home relay serves on (private, link-local and loopback IPv4) and
// for no DNS name at all. IPv6 names fail too: a permitted list of IPv4 subtrees
// matches no IPv6 address. Critical, so a verifier that cannot apply the
// constraints refuses the CA instead of ignoring them.
bool add_name_constraints(X509* cert) {
  struct Range {
    std::uint32_t network;
    unsigned prefix;
  };
  // Each network value has zero bits below its prefix, which a well-formed subtree needs.
  static constexpr Range kPermitted[] = {
      {0x0A000000, 8}, {0xAC100000, 12}, {0xC0A80000, 16}, {0xA9FE0000, 16}, {0x7F000000, 8}};
  NAME_CONSTRAINTS* nc = NAME_CONSTRAINTS_new();
  if (!nc) return false;
  nc->permittedSubtrees = sk_GENERAL_SUBTREE_new_null();
  nc->excludedSubtrees = sk_GENERAL_SUBTREE_new_null();
  bool ok = nc->permittedSubtrees && nc->excludedSubtrees;
  for (const Range& r : kPermitted) {
    if (!ok) break;
    GENERAL_SUBTREE* subtree = ipv4_subtree(r.network, r.prefix);
    ok = subtree && sk_GENERAL_SUBTREE_push(nc->permittedSubtrees, subtree) > 0;
    // A subtree that could not be pushed is still owned here; once pushed, it belongs to `nc`.
    if (!ok) GENERAL_SUBTREE_free(subtree);
  }
  if (ok) {
    GENERAL_SUBTREE* dns = every_dns_name();
    ok = dns && sk_GENERAL_SUBTREE_push(nc->excludedSubtrees, dns) > 0;
    if (!ok) GENERAL_SUBTREE_free(dns);
  }
  // Encodes `nc` into the certificate with the critical flag set, so `nc` is freed afterwards on
  // both outcomes.
  ok = ok && X509_add1_ext_i2d(cert, NID_name_constraints, nc, 1, X509V3_ADD_DEFAULT) == 1;
  NAME_CONSTRAINTS_free(nc);
  return ok;
}

// Re-reads the DER from the PEM text, so ca_der and the fingerprint match what ca.crt holds.
Outcome<CaMaterial> finish_ca(CaIssuer issuer, std::string ca_pem) {
  auto der = first_certificate_der(ca_pem);
  if (!der) return Outcome<CaMaterial>::fail("ca.crt holds no readable certificate");
  std::string fp = fingerprint_of(*der);
  return Outcome<CaMaterial>::ok(
      CaMaterial{std::move(issuer), std::move(ca_pem), std::move(*der), std::move(fp)});
}

Outcome<CaMaterial> load_ca(const std::filesystem::path& cert_path,
                            const std::filesystem::path& key_path) {
  using R = Outcome<CaMaterial>;
  std::string error;
  // The same `error` string serves both reads; each failure returns at once.
  auto cert_text = read_text_file(cert_path, &error);
  if (!cert_text) return R::fail(error);
  auto key_text = read_text_file(key_path, &error);
  if (!key_text) return R::fail(error);
  PkeyPtr key = parse_key(*key_text);
  if (!key) return R::fail(ssl_error("Cannot parse ca-key.pem"));
  auto certs = parse_certificates(*cert_text);
  if (certs.empty()) return R::fail(ssl_error("Cannot parse ca.crt"));
  // A key of another CA would sign server certificates that no device trusts,
  // and every start would silently issue another one; refuse instead.
  if (X509_check_private_key(certs.front().get(), key.get()) != 1)
    return R::fail(ssl_error("ca-key.pem does not belong to ca.crt"));
  // Recorded before ownership moves. A CA without the extension still loads, with name_constrained
  // false.
  const bool constrained = X509_get_ext_by_NID(certs.front().get(), NID_name_constraints, -1) >= 0;
  // release() hands each object to a shared_ptr with its matching free function, so copies of
  // CaIssuer share them. Any further certificates in ca.crt are freed along with `certs`.
  CaIssuer issuer{std::shared_ptr<X509>(certs.front().release(), X509_free),
                  std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
  auto ca = finish_ca(std::move(issuer), std::move(*cert_text));
  if (ca) ca->name_constrained = constrained;
  return ca;
}

Outcome<CaMaterial> create_ca(const std::filesystem::path& cert_path,
                              const std::filesystem::path& key_path, std::int64_t now) {
  using R = Outcome<CaMaterial>;
  // Runs only when neither CA file exists. The CA is self-signed: its issuer name equals its
  // subject, and it is valid for 3650 days from five minutes before `now`.
  PkeyPtr key = generate_p256();
  if (!key) return R::fail(ssl_error("Cannot generate the CA key"));
  X509Ptr cert(X509_new());
  OsRandom random;
  const std::string cn = "Quorvantis Home Relay " + uuid_hyphenated(uuid_v4(random));
  X509V3_CTX ctx;
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) && set_random_serial(cert.get()) &&
            set_validity(cert.get(), now, 3650) &&
            set_common_name(X509_get_subject_name(cert.get()), cn) &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(cert.get())) &&
            X509_set_pubkey(cert.get(), key.get());
  if (ok) {
    // Naming the certificate as both issuer and subject lets "hash" derive the subject key
    // identifier from its own key.
    X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
    // pathlen:0 lets this CA sign only end-entity certificates, and the key usage limits it to
    // signing certificates and CRLs.
    ok = add_extension(cert.get(), &ctx, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
         add_extension(cert.get(), &ctx, NID_key_usage, "critical,keyCertSign,cRLSign") &&
         add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         add_name_constraints(cert.get()) && X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  }
  if (!ok) return R::fail(ssl_error("Cannot build the CA certificate"));
  auto kpem = key_pem(key.get());
  auto cpem = cert_pem(cert.get());
  if (!kpem || !cpem) return R::fail(ssl_error("Cannot encode the CA"));
  // The key file is written before the certificate; a failure in either write returns that error.
  if (auto e = write_private_file(key_path, *kpem)) return R::fail(*e);
  if (auto e = write_private_file(cert_path, *cpem)) return R::fail(*e);
  CaIssuer issuer{std::shared_ptr<X509>(cert.release(), X509_free),
                  std::shared_ptr<EVP_PKEY>(key.release(), EVP_PKEY_free)};
  return finish_ca(std::move(issuer), std::move(*cpem));
}

// The stored pair, when every reuse condition holds in order; else nothing.
std::optional<ServerMaterial> reusable_server_certificate(const std::filesystem::path& dir,
                                                          const CaMaterial& ca, Ipv4 address,
                                                          WallTime now) {
  const auto cert_path = dir / "server.crt";
  const auto key_path = dir / "server.key";
  struct stat st{};
  // Age comes from server.crt's modification time, not from the certificate's notBefore.
  if (::stat(cert_path.c_str(), &st) != 0) return std::nullopt;
  const std::int64_t modified = st.st_mtim.tv_sec;
  const std::int64_t now_s = unix_seconds(now);
  // A file time in the future means a clock that was wrong once; do not trust its age.
  if (now < WallTime(std::chrono::seconds(modified)) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))
    return std::nullopt;
  // 330 days is 28,512,000 s, and new certificates last 365 days. So a file written at issue time
  // stops being reused at least 35 days before it expires.
  if (now_s - modified > kServerReuseSeconds) return std::nullopt;
  auto chain = read_text_file(cert_path);
  auto key_text = read_text_file(key_path);
  if (!chain || !key_text) return std::nullopt;
  PkeyPtr key = parse_key(*key_text);
  if (!key) {
    // A failed key parse leaves entries in the error queue, and they are cleared so no later
    // message picks them up.
    ERR_clear_error();
    return std::nullopt;
  }
  auto certs = parse_certificates(*chain);
  if (certs.empty()) return std::nullopt;
  // A key that does not belong to the certificate would make the TLS set-up fail
  // on every start; issuing a fresh pair heals it.
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return std::nullopt;
  }
  // Any reason returned means failure, which covers a changed address, a different CA or an
  // expired certificate.
  if (verify_server_chain(*chain, ca.ca_der, address, now)) return std::nullopt;
  return ServerMaterial{std::move(*chain), std::move(*key_text)};
}

}  // namespace

// SHA-256 yields 32 bytes, giving 32 hex pairs plus 31 colons, 95 characters in all; the reserve
// of len*3 is one more than needed.
std::string fingerprint_of(std::string_view der) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(len * 3);
  for (unsigned int i = 0; i < len; ++i) {
    if (i) out.push_back(':');
    // High nibble first, then low, each as one upper-case hex digit.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::optional<std::string> first_certificate_der(std::string_view pem) {
  auto certs = parse_certificates(pem);
  if (certs.empty()) return std::nullopt;
  return der_of(certs.front().get());
}

std::optional<std::string> verify_server_chain(std::string_view chain_pem, std::string_view ca_der,
                                               Ipv4 address, WallTime now) {
  auto certs = parse_certificates(chain_pem);
  if (certs.empty()) return "no certificate";
  X509Ptr anchor = certificate_from_der(ca_der);
  if (!anchor) return "unreadable CA certificate";
  // `certs` is declared first, so the stack and the context, which only borrow its pointers, are
  // destroyed before it. sk_X509_free frees the stack, not its elements.
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_free(s); });
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(),
                                                                       X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx || X509_STORE_add_cert(store.get(), anchor.get()) != 1)
    return ssl_error("verifier set-up");
  // Blocks after the leaf serve only as untrusted intermediates, including the CA copy appended by
  // ensure_server_certificate. Only `anchor` in the store is trusted.
  for (std::size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store.get(), certs.front().get(), untrusted.get()) != 1)
    return ssl_error("verifier set-up");
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  // Checks validity at `now` rather than the system clock, so the reuse decision and the
  // verification agree on time.
  X509_VERIFY_PARAM_set_time(param, static_cast<time_t>(unix_seconds(now)));
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_X509_STRICT);
  X509_VERIFY_PARAM_set_purpose(param, X509_PURPOSE_SSL_SERVER);
  const std::string ip = to_string(address);
  // Requires `address` to match an IP entry in the leaf's subject alternative names.
  if (X509_VERIFY_PARAM_set1_ip_asc(param, ip.c_str()) != 1) return ssl_error("verifier set-up");
  int ok = X509_verify_cert(ctx.get());
  if (ok == 1) return std::nullopt;
  std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
  ERR_clear_error();
  return reason;
}

// Finding exactly one of the two files is an error rather than a cue to regenerate, because a new
// CA would have to be installed again on every device.
Outcome<CaMaterial> ensure_ca(const std::filesystem::path& state_dir, WallTime now) {
  const auto cert_path = state_dir / "ca.crt";
  const auto key_path = state_dir / "ca-key.pem";
  const bool have_cert = entry_exists(cert_path);
  const bool have_key = entry_exists(key_path);
  if (have_cert != have_key) return Outcome<CaMaterial>::fail(incomplete_ca_error(state_dir, have_cert));
  if (have_cert) {
    auto ca = load_ca(cert_path, key_path);
    // A load failure gets advice naming the state directory appended to the OpenSSL reason.
    if (!ca) ca.error += ". " + ca_files_advice(state_dir);
    return ca;
  }
  return create_ca(cert_path, key_path, unix_seconds(now));
}

Outcome<ServerMaterial> ensure_server_certificate(const std::filesystem::path& state_dir,
                                                  const CaMaterial& ca, Ipv4 address,
                                                  WallTime now) {
  using R = Outcome<ServerMaterial>;
  if (auto stored = reusable_server_certificate(state_dir, ca, address, now))
    return R::ok(std::move(*stored));

  PkeyPtr key = generate_p256();
  if (!key) return R::fail(ssl_error("Cannot generate the server key"));
  X509Ptr cert(X509_new());
  // Borrowed: `ca` keeps the issuer certificate alive for this call.
  X509* issuer = ca.issuer.cert.get();
  const std::string san = "IP:" + to_string(address);
  bool ok = cert && X509_set_version(cert.get(), X509_VERSION_3) && set_random_serial(cert.get()) &&
            set_validity(cert.get(), unix_seconds(now), 365) &&
            set_common_name(X509_get_subject_name(cert.get()), "Quorvantis Home Relay") &&
            X509_set_issuer_name(cert.get(), X509_get_subject_name(issuer)) &&
            X509_set_pubkey(cert.get(), key.get());
  if (ok) {
    X509V3_CTX ctx;
    // Naming the CA as issuer in the context lets keyid:always take the CA's key identifier.
    X509V3_set_ctx(&ctx, issuer, cert.get(), nullptr, nullptr, 0);
    // The only subject alternative name is the IP address, which verify_server_chain checks.
    ok = add_extension(cert.get(), &ctx, NID_subject_alt_name, san.c_str()) &&
         add_extension(cert.get(), &ctx, NID_ext_key_usage, "serverAuth") &&
         add_extension(cert.get(), &ctx, NID_key_usage, "critical,digitalSignature") &&
         add_extension(cert.get(), &ctx, NID_subject_key_identifier, "hash") &&
         add_extension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always") &&
         X509_sign(cert.get(), ca.issuer.key.get(), EVP_sha256()) > 0;
  }
  if (!ok) return R::fail(ssl_error("Cannot build the server certificate"));
  auto kpem = key_pem(key.get());
  auto cpem = cert_pem(cert.get());
  if (!kpem || !cpem) return R::fail(ssl_error("Cannot encode the server certificate"));
  // Leaf first, then the CA text, which is the order verify_server_chain expects.
  std::string chain = *cpem + ca.ca_pem;
  // The certificate is written before the key. If the key write fails, a stale or missing
  // server.key makes the reuse check reject the pair, so the next start issues a new one.
  if (auto e = write_private_file(state_dir / "server.crt", chain)) return R::fail(*e);
  if (auto e = write_private_file(state_dir / "server.key", *kpem)) return R::fail(*e);
  return R::ok(ServerMaterial{std::move(chain), std::move(*kpem)});
}

}  // namespace qv::lan
