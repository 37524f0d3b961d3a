// The local CA and the server certificate on a real (temporary) state directory.
#include "lan/certificates.hpp"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <regex>

#include "lan/state_files.hpp"
#include "temp_dir.hpp"

namespace qv::lan {
namespace {

namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::seconds;

const Ipv4 kHome = *parse_ipv4("192.168.1.20");
const Ipv4 kOther = *parse_ipv4("10.0.0.5");
const char* kFiles[] = {"ca.crt", "ca-key.pem", "server.crt", "server.key"};

std::string read(const fs::path& p) { return *read_text_file(p); }

struct FileSnapshot {
  std::string bytes;
  std::int64_t mtime_ns;
  bool operator==(const FileSnapshot&) const = default;
};
FileSnapshot snapshot(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return {read(p), st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec};
}

unsigned mode_of(const fs::path& p) {
  struct stat st{};
  ::stat(p.c_str(), &st);
  return st.st_mode & 07777;
}

void set_mtime(const fs::path& p, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  const timespec at{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::vector<X509Ptr> certificates_in(const std::string& pem) {
  std::vector<X509Ptr> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c);
  BIO_free(bio);
  ERR_clear_error();
  return out;
}

std::string common_name(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

// The IP addresses of the certificate's subject alternative names, and how many
// entries of any kind there are.
std::pair<std::vector<std::string>, int> san_entries(X509* cert) {
  std::vector<std::string> ips;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  int count = names ? sk_GENERAL_NAME_num(names) : 0;
  for (int i = 0; i < count; ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_IPADD && n->d.ip->length == 4) {
      const unsigned char* b = n->d.ip->data;
      ips.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
                    std::to_string(b[3]));
    }
  }
  GENERAL_NAMES_free(names);
  return {ips, count};
}

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class CertificatesTest : public ::testing::Test {
 protected:
  testing::TempDir tmp;
  fs::path dir = tmp.path / "state";
  WallTime now = std::chrono::system_clock::now();

  void SetUp() override { ASSERT_FALSE(prepare_state_dir(dir)); }

  // One start: the CA, then the server certificate, as home relay mode does it.
  std::pair<CaMaterial, ServerMaterial> start(Ipv4 address = kHome) {
    now = std::chrono::system_clock::now();
    auto ca = ensure_ca(dir, now);
    EXPECT_TRUE(ca) << ca.error;
    auto server = ensure_server_certificate(dir, *ca, address, now);
    EXPECT_TRUE(server) << server.error;
    return {*ca, *server};
  }
};

TEST_F(CertificatesTest, FirstStartCreatesFourPrivateFilesInAPrivateDirectory) {
  auto [ca, server] = start();
  EXPECT_EQ(mode_of(dir), 0700u);
  for (auto f : kFiles) {
    ASSERT_TRUE(fs::exists(dir / f)) << f;
    EXPECT_EQ(mode_of(dir / f), 0600u) << f;
  }
  EXPECT_EQ(read(dir / "ca.crt"), ca.ca_pem);
  EXPECT_EQ(read(dir / "server.crt"), server.chain_pem);
  EXPECT_EQ(read(dir / "server.key"), server.key_pem);
  for (auto f : {"ca-key.pem", "server.key"})
    EXPECT_TRUE(read(dir / f).starts_with("-----BEGIN PRIVATE KEY-----\n")) << f;  // PKCS #8
  // No temporary file is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 4);
}

TEST_F(CertificatesTest, CaCertificateHasTheFieldsDevicesInstall) {
  auto [ca, server] = start();
  auto certs = certificates_in(ca.ca_pem);
  ASSERT_EQ(certs.size(), 1u);
  X509* c = certs[0].get();
  const std::string cn = common_name(X509_get_subject_name(c));
  EXPECT_TRUE(std::regex_match(cn, std::regex("Quorvantis Home Relay [0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << cn;
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(c)), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(c), X509_get_issuer_name(c)), 0);
  EXPECT_EQ(X509_check_ca(c), 1);
  EXPECT_EQ(X509_get_pathlen(c), 0);
  EXPECT_EQ(X509_get_key_usage(c), static_cast<uint32_t>(KU_KEY_CERT_SIGN | KU_CRL_SIGN));
  EXPECT_EQ(X509_get_ext_by_NID(c, NID_subject_alt_name, -1), -1);
  EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(c)), EVP_PKEY_EC);
  EXPECT_EQ(X509_get_signature_nid(c), NID_ecdsa_with_SHA256);
  // Valid from five minutes ago for 3650 days.
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(c), X509_get0_notAfter(c));
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 300);
}

TEST_F(CertificatesTest, ServerCertificateIsTheLeafOfATwoCertificateChain) {
  auto [ca, server] = start();
  auto certs = certificates_in(read(dir / "server.crt"));
  ASSERT_EQ(certs.size(), 2u);
  X509* leaf = certs[0].get();
  EXPECT_EQ(common_name(X509_get_subject_name(leaf)), "Quorvantis Home Relay");
  EXPECT_TRUE(read(dir / "server.crt").ends_with(ca.ca_pem));
  auto [ips, count] = san_entries(leaf);
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ips, std::vector<std::string>{"192.168.1.20"});
  EXPECT_EQ(X509_check_ca(leaf), 0);
  EXPECT_EQ(X509_get_ext_by_NID(leaf, NID_basic_constraints, -1), -1);
  EXPECT_EQ(X509_get_key_usage(leaf), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
  EXPECT_EQ(X509_get_extended_key_usage(leaf), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_NE(X509_get0_authority_key_id(leaf), nullptr);
  int days = 0, secs = 0;
  ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(leaf), X509_get0_notAfter(leaf));
  EXPECT_EQ(days, 365);
  EXPECT_EQ(secs, 300);
}

TEST_F(CertificatesTest, OpensslAcceptsTheLeafForTheLanAddressOnly) {
  start();
  // The leaf alone, with the CA file as the only trust anchor.
  auto certs = certificates_in(read(dir / "server.crt"));
  BIO* out = BIO_new_file((tmp.path / "leaf.pem").c_str(), "w");
  PEM_write_bio_X509(out, certs[0].get());
  BIO_free(out);
  const std::string base = "openssl verify -purpose sslserver -CAfile " + (dir / "ca.crt").string();
  EXPECT_EQ(run(base + " -verify_ip 192.168.1.20 " + (tmp.path / "leaf.pem").string()), 0);
  EXPECT_NE(run(base + " -verify_ip 192.168.1.21 " + (tmp.path / "leaf.pem").string()), 0);
}

// Signs a leaf for `san` ("IP:8.8.8.8", "DNS:example.com") with the stored CA key,
// as someone holding a copy of that key could, and asks openssl whether a device
// trusting only this CA would accept it.
int verify_foreign_leaf(const fs::path& dir, const fs::path& work, const std::string& san) {
  const std::string key = (work / "f.key").string(), csr = (work / "f.csr").string(),
                    ext = (work / "f.ext").string(), leaf = (work / "f.pem").string();
  std::ofstream(ext) << "subjectAltName=" << san << "\nextendedKeyUsage=serverAuth\n";
  const std::string ca = " -CA " + (dir / "ca.crt").string() + " -CAkey " + (dir / "ca-key.pem").string();
  if (run("openssl ecparam -name prime256v1 -genkey -noout -out " + key) != 0 ||
      run("openssl req -new -key " + key + " -subj /CN=forged -out " + csr) != 0 ||
      run("openssl x509 -req -in " + csr + ca + " -set_serial 7 -days 30 -extfile " + ext + " -out " + leaf) != 0)
    return -1;
  return run("openssl verify -purpose sslserver -CAfile " + (dir / "ca.crt").string() + " " + leaf);
}

TEST_F(CertificatesTest, NewCaVouchesOnlyForHomeAddresses) {
  start();
  X509Ptr ca = std::move(certificates_in(read(dir / "ca.crt"))[0]);
  int critical = 0;
  auto* nc = static_cast<NAME_CONSTRAINTS*>(X509_get_ext_d2i(ca.get(), NID_name_constraints, &critical, nullptr));
  ASSERT_NE(nc, nullptr);
  EXPECT_EQ(critical, 1);
  NAME_CONSTRAINTS_free(nc);

  struct Case {
    std::string san;
    bool accepted;
  };
  const Case cases[] = {
      {"IP:192.168.1.20", true}, {"IP:10.20.30.40", true},  {"IP:172.31.255.1", true},
      {"IP:169.254.7.7", true},  {"IP:127.0.0.1", true},    {"IP:8.8.8.8", false},
      {"IP:172.32.0.1", false},  {"IP:192.169.0.1", false}, {"IP:::1", false},
      {"DNS:example.com", false}, {"DNS:localhost", false}, {"IP:192.168.1.20,DNS:bank.example", false},
  };
  for (const auto& c : cases) {
    const int status = verify_foreign_leaf(dir, tmp.path, c.san);
    ASSERT_NE(status, -1) << c.san << ": could not sign the test leaf";
    EXPECT_EQ(status == 0, c.accepted) << c.san;
  }
}

TEST_F(CertificatesTest, CaFromBeforeTheConstraintsIsKeptAsItIs) {
  // Devices already trust a CA without constraints; replacing it would make them
  // all install a new one, so it stays and keeps issuing.
  const std::string ca_cert = (dir / "ca.crt").string(), ca_key = (dir / "ca-key.pem").string();
  ASSERT_EQ(run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + ca_key +
                " -out " + ca_cert + " -days 3650 -subj '/CN=Quorvantis Home Relay old' -addext "
                "basicConstraints=critical,CA:TRUE,pathlen:0 -addext keyUsage=critical,keyCertSign,cRLSign"),
            0);
  const FileSnapshot before = snapshot(dir / "ca.crt");
  auto [ca, server] = start();
  EXPECT_EQ(snapshot(dir / "ca.crt"), before);
  EXPECT_EQ(ca.ca_pem, before.bytes);
  EXPECT_FALSE(ca.name_constrained);  // so the relay window can say how to get a limited one
  EXPECT_FALSE(verify_server_chain(server.chain_pem, ca.ca_der, kHome, now));
}

TEST_F(CertificatesTest, SecondStartLeavesEveryFileUntouched) {
  auto [ca1, server1] = start();
  EXPECT_TRUE(ca1.name_constrained);
  std::vector<FileSnapshot> before;
  for (auto f : kFiles) before.push_back(snapshot(dir / f));
  auto [ca2, server2] = start();
  for (std::size_t i = 0; i < std::size(kFiles); ++i) EXPECT_EQ(snapshot(dir / kFiles[i]), before[i]) << kFiles[i];
  EXPECT_EQ(ca2.fingerprint, ca1.fingerprint);
  EXPECT_TRUE(ca2.name_constrained);
  EXPECT_EQ(server2.chain_pem, server1.chain_pem);
  EXPECT_EQ(server2.key_pem, server1.key_pem);
}

TEST_F(CertificatesTest, OneMissingCaFileRefusesAndChangesNothing) {
  for (auto missing : {"ca-key.pem", "ca.crt"}) {
    start();
    const auto other = std::string(missing) == "ca.crt" ? "ca-key.pem" : "ca.crt";
    fs::remove(dir / missing);
    auto kept = snapshot(dir / other);
    auto ca = ensure_ca(dir, now);
    EXPECT_FALSE(ca);
    EXPECT_TRUE(ca.error.starts_with(kIncompleteCa)) << ca.error;
    EXPECT_NE(ca.error.find(std::string(missing) + " is missing from " + dir.string()), std::string::npos)
        << ca.error;
    EXPECT_FALSE(fs::exists(dir / missing));
    EXPECT_EQ(snapshot(dir / other), kept);
    fs::remove(dir / other);
  }
}

TEST_F(CertificatesTest, BothCaFilesDeletedMakesANewCaAndANewServerCertificate) {
  auto [ca1, server1] = start();
  fs::remove(dir / "ca.crt");
  fs::remove(dir / "ca-key.pem");
  auto [ca2, server2] = start();
  EXPECT_NE(ca2.fingerprint, ca1.fingerprint);
  auto cn1 = common_name(X509_get_subject_name(certificates_in(ca1.ca_pem)[0].get()));
  auto cn2 = common_name(X509_get_subject_name(certificates_in(ca2.ca_pem)[0].get()));
  EXPECT_NE(cn1, cn2);
  EXPECT_NE(server2.chain_pem, server1.chain_pem);
  EXPECT_FALSE(verify_server_chain(server2.chain_pem, ca2.ca_der, kHome, now));
}

TEST_F(CertificatesTest, AnotherAddressIssuesACertificateForThatAddressOnly) {
  auto [ca1, server1] = start(kHome);
  auto [ca2, server2] = start(kOther);
  EXPECT_EQ(ca2.fingerprint, ca1.fingerprint);
  EXPECT_NE(server2.chain_pem, server1.chain_pem);
  auto [ips, count] = san_entries(certificates_in(server2.chain_pem)[0].get());
  EXPECT_EQ(count, 1);
  EXPECT_EQ(ips, std::vector<std::string>{"10.0.0.5"});
}

TEST_F(CertificatesTest, FileTimeDecidesReuse) {
  struct Case {
    const char* what;
    std::chrono::seconds offset;  // file time relative to now
    bool reused;
  };
  const Case cases[] = {
      {"330 days old", -seconds(kServerReuseSeconds), true},
      {"330 days and one second old", -seconds(kServerReuseSeconds + 1), false},
      {"331 days old", -hours(331 * 24), false},
      {"one minute in the future", seconds(60), false},
      {"just written", seconds(0), true},
  };
  for (const auto& c : cases) {
    auto [ca, first] = start();
    set_mtime(dir / "server.crt", now + c.offset);
    auto again = ensure_server_certificate(dir, ca, kHome, now);
    ASSERT_TRUE(again) << again.error;
    EXPECT_EQ(again->chain_pem == first.chain_pem, c.reused) << c.what;
  }
}

TEST_F(CertificatesTest, DamagedServerFilesAreReissuedSilently) {
  struct Case {
    const char* what;
    void (*damage)(const fs::path&);
  };
  const Case cases[] = {
      {"key missing", [](const fs::path& d) { fs::remove(d / "server.key"); }},
      {"key garbage", [](const fs::path& d) { std::ofstream(d / "server.key") << "garbage"; }},
      {"chain garbage", [](const fs::path& d) { std::ofstream(d / "server.crt") << "garbage"; }},
      {"key of another certificate",
       [](const fs::path& d) { std::ofstream(d / "server.key") << *read_text_file(d / "ca-key.pem"); }},
  };
  for (const auto& c : cases) {
    auto [ca, first] = start();
    c.damage(dir);
    auto again = ensure_server_certificate(dir, ca, kHome, now);
    ASSERT_TRUE(again) << c.what << ": " << again.error;
    EXPECT_NE(again->chain_pem, first.chain_pem) << c.what;
    EXPECT_EQ(read(dir / "server.crt"), again->chain_pem) << c.what;
    EXPECT_FALSE(verify_server_chain(again->chain_pem, ca.ca_der, kHome, now)) << c.what;
  }
}

TEST_F(CertificatesTest, VerificationChecksNameTimeAndAnchor) {
  auto [ca, server] = start();
  EXPECT_FALSE(verify_server_chain(server.chain_pem, ca.ca_der, kHome, now));
  EXPECT_TRUE(verify_server_chain(server.chain_pem, ca.ca_der, kOther, now));
  EXPECT_TRUE(verify_server_chain(server.chain_pem, ca.ca_der, kHome, now + hours(366 * 24)));
  EXPECT_TRUE(verify_server_chain(server.chain_pem, ca.ca_der, kHome, now - hours(1)));
  testing::TempDir other;
  auto stranger = ensure_ca(other.path, now);
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(verify_server_chain(server.chain_pem, stranger->ca_der, kHome, now));
}

TEST_F(CertificatesTest, FingerprintIsTheSha256OfTheCaDerInDisplayForm) {
  auto [ca, server] = start();
  EXPECT_EQ(ca.fingerprint.size(), 95u);
  EXPECT_TRUE(std::regex_match(ca.fingerprint, std::regex("([0-9A-F]{2}:){31}[0-9A-F]{2}")));
  // Same value as an independent tool computes over the certificate file.
  const std::string cmd = "openssl x509 -in " + (dir / "ca.crt").string() + " -noout -fingerprint -sha256";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[256] = {};
  ASSERT_NE(std::fgets(buf, sizeof buf, p), nullptr);
  ::pclose(p);
  EXPECT_EQ(std::string(buf), "sha256 Fingerprint=" + ca.fingerprint + "\n");
  EXPECT_EQ(fingerprint_of(""), "E3:B0:C4:42:98:FC:1C:14:9A:FB:F4:C8:99:6F:B9:24:27:AE:41:E4:64:9B:93:4C:A4:95:99:1B:78:52:B8:55");
}

TEST_F(CertificatesTest, UnparsableOrUnreadableCaFilesAreErrorsThatSayWhereAndWhatDeletingMeans) {
  struct Case {
    const char* file;
    const char* content;  // nullptr: the file is left as it is but cannot be read
    const char* names;
  };
  const Case cases[] = {
      {"ca-key.pem", "not a key", "Cannot parse ca-key.pem"},
      {"ca.crt", "not a certificate", "Cannot parse ca.crt"},
      {"ca.crt", nullptr, "Cannot read "},
  };
  for (const auto& c : cases) {
    start();
    const fs::path path = dir / c.file;
    if (c.content) std::ofstream(path) << c.content;
    else fs::permissions(path, fs::perms::none);
    // Permission bits do not stop root; the unreadable case needs a reader they stop.
    if (!c.content && std::ifstream(path).good()) {
      fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
      continue;
    }
    const std::string before = c.content ? read(path) : "";
    auto ca = ensure_ca(dir, now);
    EXPECT_FALSE(ca) << c.names;
    EXPECT_TRUE(ca.error.starts_with(c.names)) << ca.error;
    EXPECT_TRUE(ca.error.ends_with(". The relay's CA is ca.crt with ca-key.pem in " + dir.string() +
                                   ": restore both from a backup, or delete both to make a new CA at the next "
                                   "start, which every device must then trust again."))
        << ca.error;
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
    if (c.content) {
      EXPECT_EQ(read(path), before);
    }
    for (auto f : kFiles) fs::remove(dir / f);
  }
}

}  // namespace
}  // namespace qv::lan
