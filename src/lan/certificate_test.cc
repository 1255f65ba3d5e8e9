#include "lan/certificate.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <thread>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ui.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/file_util.h"
#include "testing/temp_dir.h"

namespace plovex::lan {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};

std::unique_ptr<X509, X509Free> Parse(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  return std::unique_ptr<X509, X509Free>(x);
}

std::string NameEntry(const X509_NAME* name, int nid) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(const_cast<X509_NAME*>(name), nid, buf, sizeof buf);
  return buf;
}

// Seconds between the certificate time and `t` (positive when the time is later).
long SecondsFrom(const ASN1_TIME* time, Clock::time_point t) {
  int days = 0, secs = 0;
  time_t tt = Clock::to_time_t(t);
  ASN1_TIME* ref = ASN1_TIME_set(nullptr, tt);
  ASN1_TIME_diff(&days, &secs, ref, time);
  ASN1_TIME_free(ref);
  return days * 86400L + secs;
}

std::string HostName() {
  char name[256] = {};
  gethostname(name, sizeof name - 1);
  return name;
}

// `key_pem` encrypted with a passphrase (AES-128-CBC), as "openssl ec -aes128" writes.
std::string Encrypted(const std::string& key_pem) {
  BIO* in = BIO_new_mem_buf(key_pem.data(), static_cast<int>(key_pem.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!key) return "";
  BIO* out = BIO_new(BIO_s_mem());
  char pass[] = "passphrase";
  PEM_write_bio_PrivateKey(out, key, EVP_aes_128_cbc(), reinterpret_cast<unsigned char*>(pass),
                           sizeof pass - 1, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(out, &data);
  std::string pem(data, static_cast<size_t>(n));
  BIO_free(out);
  EVP_PKEY_free(key);
  return pem;
}

// While it lives, OpenSSL's terminal prompt (the default user interface) only counts
// the questions it is asked and answers none.
class PromptRecorder {
 public:
  PromptRecorder() : method_(UI_create_method("prompt recorder")) {
    UI_method_set_reader(method_, [](UI*, UI_STRING*) {
      ++count_;
      return 0;
    });
    previous_ = UI_get_default_method();
    UI_set_default_method(method_);
  }
  ~PromptRecorder() {
    UI_set_default_method(previous_);
    UI_destroy_method(method_);
  }
  int count() const { return count_; }

 private:
  static inline int count_ = 0;
  UI_METHOD* method_;
  const UI_METHOD* previous_;
};

class CertificateTest : public ::testing::Test {
 protected:
  std::string ConfigPath() const { return dir_.Sub("data/config.json"); }
  TlsPaths Paths() const { return TlsPathsFor(ConfigPath()); }
  testing::TempDir dir_;
};

TEST_F(CertificateTest, PathsBesideConfig) {
  EXPECT_EQ(TlsPathsFor("/a/b/config.json").cert, "/a/b/lan.crt");
  EXPECT_EQ(TlsPathsFor("/a/b/config.json").key, "/a/b/lan.key");
  EXPECT_EQ(TlsPathsFor("config.json").cert, "./lan.crt");
}

TEST_F(CertificateTest, ProfileParsesBack) {
  Clock::time_point now = Clock::now();
  auto pair = LoadOrCreateLanCertificate(ConfigPath(), {"192.0.2.7", "10.9.8.7"});
  ASSERT_TRUE(pair.ok()) << pair.status().message();

  // Files: the returned texts, mode 0600, PEM types as given; directory 0700.
  EXPECT_EQ(ReadFile(Paths().cert).value_or(""), pair->cert_pem);
  EXPECT_EQ(ReadFile(Paths().key).value_or(""), pair->key_pem);
  for (const std::string& path : {Paths().cert, Paths().key}) {
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << path;
  }
  struct stat dir_st;
  ASSERT_EQ(stat(dir_.Sub("data").c_str(), &dir_st), 0);
  EXPECT_EQ(dir_st.st_mode & 0777, 0700u);
  EXPECT_EQ(pair->cert_pem.rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_EQ(pair->cert_pem.find("-----BEGIN", 1), std::string::npos);  // one block
  EXPECT_EQ(pair->key_pem.rfind("-----BEGIN EC PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(pair->key_pem.find("-----BEGIN", 1), std::string::npos);

  auto cert = Parse(pair->cert_pem);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);
  // Self-signed with ECDSA SHA-256 over a P-256 key.
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  ASSERT_TRUE(pub);
  char group[64] = {};
  size_t group_len = 0;
  ASSERT_EQ(EVP_PKEY_get_group_name(pub, group, sizeof group, &group_len), 1);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_verify(cert.get(), pub), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_commonName), "Plovex Print Agent");
  EXPECT_EQ(NameEntry(X509_get_subject_name(cert.get()), NID_organizationName), "Plovex");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 2);

  // Key matches; the key file is SEC 1 EC.
  BIO* bio = BIO_new_mem_buf(pair->key_pem.data(), static_cast<int>(pair->key_pem.size()));
  std::unique_ptr<EVP_PKEY, PkeyFree> key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
  BIO_free(bio);
  ASSERT_TRUE(key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // Serial: positive, at most 128 bits.
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert.get()), nullptr);
  EXPECT_FALSE(BN_is_negative(serial));
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);

  // Validity: one hour back, 825 days ahead (a few seconds of slack for the clock).
  EXPECT_NEAR(SecondsFrom(X509_get0_notBefore(cert.get()), now), -3600, 5);
  EXPECT_NEAR(SecondsFrom(X509_get0_notAfter(cert.get()), now), 825L * 86400, 5);

  // Key usage exactly digital signature + key encipherment; server authentication;
  // no basic constraints.
  EXPECT_EQ(X509_get_key_usage(cert.get()),
            static_cast<uint32_t>(KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT));
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), static_cast<uint32_t>(XKU_SSL_SERVER));
  EXPECT_LT(X509_get_ext_by_NID(cert.get(), NID_basic_constraints, -1), 0);
  EXPECT_EQ(X509_check_ca(cert.get()), 0);

  // Names in order: IPs then DNS.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_TRUE(names);
  std::vector<std::string> ips, dns;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* ip = name->d.iPAddress;
      ASSERT_EQ(ASN1_STRING_length(ip), 4);
      const unsigned char* b = ASN1_STRING_get0_data(ip);
      ips.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) +
                    "." + std::to_string(b[3]));
    } else if (name->type == GEN_DNS) {
      dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(name->d.dNSName)),
                       ASN1_STRING_length(name->d.dNSName));
    } else {
      ADD_FAILURE() << "unexpected name type " << name->type;
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(ips, (std::vector<std::string>{"127.0.0.1", "192.0.2.7", "10.9.8.7"}));
  std::vector<std::string> want_dns{"localhost"};
  if (!HostName().empty()) want_dns.push_back(HostName());
  EXPECT_EQ(dns, want_dns);
}

TEST_F(CertificateTest, SerialsAndKeysDifferPerGeneration) {
  auto a = GenerateLanCertificate(Paths(), {});
  auto b = GenerateLanCertificate(Paths(), {});
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->key_pem, b->key_pem);
  auto ca = Parse(a->cert_pem), cb = Parse(b->cert_pem);
  EXPECT_NE(ASN1_INTEGER_cmp(X509_get0_serialNumber(ca.get()), X509_get0_serialNumber(cb.get())),
            0);
}

// Each case prepares the files, then loads; `renews` tells whether the load must
// write a new pair.
TEST_F(CertificateTest, RenewalCases) {
  const std::vector<std::string> ips{"192.0.2.10"};
  struct Case {
    std::string name;
    std::function<void()> prepare;
    std::vector<std::string> load_ips;
    bool renews;
  };
  auto generate_at = [&](Clock::time_point t, std::vector<std::string> with) {
    ASSERT_TRUE(GenerateLanCertificate(Paths(), with, t).ok());
  };
  auto valid_days = [](int days_left) { return Clock::now() - 825 * 24h + days_left * 24h; };
  Case cases[] = {
      {"fresh stays", [&] { generate_at(Clock::now(), ips); }, ips, false},
      {"8 days left stays", [&] { generate_at(valid_days(8), ips); }, ips, false},
      {"6 days left renews", [&] { generate_at(valid_days(6), ips); }, ips, true},
      {"new address renews",
       [&] { generate_at(Clock::now(), ips); },
       {"192.0.2.10", "198.51.100.4"},
       true},
      {"address gone stays",
       [&] {
         generate_at(Clock::now(), {"192.0.2.10", "198.51.100.4"});
       },
       ips, false},
      {"key deleted renews",
       [&] {
         generate_at(Clock::now(), ips);
         unlink(Paths().key.c_str());
       },
       ips, true},
      {"certificate deleted renews",
       [&] {
         generate_at(Clock::now(), ips);
         unlink(Paths().cert.c_str());
       },
       ips, true},
      {"damaged key renews",
       [&] {
         generate_at(Clock::now(), ips);
         ASSERT_TRUE(WriteFileAtomic(Paths().key, "-----BEGIN EC PRIVATE KEY-----\nAAAA\n").ok());
       },
       ips, true},
      {"damaged certificate renews",
       [&] {
         generate_at(Clock::now(), ips);
         ASSERT_TRUE(WriteFileAtomic(Paths().cert, "garbage").ok());
       },
       ips, true},
      {"encrypted key renews, nothing asked",
       [&] {
         generate_at(Clock::now(), ips);
         ASSERT_TRUE(
             WriteFileAtomic(Paths().key, Encrypted(ReadFile(Paths().key).value_or(""))).ok());
       },
       ips, true},
      {"key that is a device renews",
       [&] {
         generate_at(Clock::now(), ips);
         unlink(Paths().key.c_str());
         ASSERT_EQ(symlink("/dev/zero", Paths().key.c_str()), 0);
       },
       ips, true},
      {"huge key file renews",
       [&] {
         generate_at(Clock::now(), ips);
         ASSERT_TRUE(WriteFileAtomic(Paths().key, std::string(1 << 20, '-')).ok());
       },
       ips, true},
      {"key of another pair renews",  // as after a kill between the two writes
       [&] {
         generate_at(Clock::now(), ips);
         std::string old_key = ReadFile(Paths().key).value_or("");
         generate_at(Clock::now(), ips);
         ASSERT_TRUE(WriteFileAtomic(Paths().key, old_key).ok());
       },
       ips, true},
  };
  PromptRecorder prompts;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(Paths().cert.c_str());
    unlink(Paths().key.c_str());
    c.prepare();
    std::string cert_before = ReadFile(Paths().cert).value_or("");
    std::string key_before = ReadFile(Paths().key, 1 << 21).value_or("");
    auto loaded = LoadOrCreateLanCertificate(ConfigPath(), c.load_ips);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_EQ(loaded->cert_pem != cert_before, c.renews);
    EXPECT_EQ(loaded->key_pem != key_before, c.renews);
    EXPECT_EQ(ReadFile(Paths().cert).value_or(""), loaded->cert_pem);
    EXPECT_EQ(ReadFile(Paths().key).value_or(""), loaded->key_pem);
    EXPECT_TRUE(LanCertCoversCurrentIPs(loaded->cert_pem, c.load_ips));
  }
  EXPECT_EQ(prompts.count(), 0);
}

TEST_F(CertificateTest, CoversCurrentIPs) {
  auto pair = GenerateLanCertificate(Paths(), {"192.0.2.1", "192.0.2.2"});
  ASSERT_TRUE(pair.ok());
  EXPECT_TRUE(LanCertCoversCurrentIPs(pair->cert_pem, {}));
  EXPECT_TRUE(LanCertCoversCurrentIPs(pair->cert_pem, {"192.0.2.2"}));
  EXPECT_FALSE(LanCertCoversCurrentIPs(pair->cert_pem, {"192.0.2.3"}));
  EXPECT_FALSE(LanCertCoversCurrentIPs("", {}));
  EXPECT_FALSE(LanCertCoversCurrentIPs(pair->key_pem, {}));
  // The margin: 7 days before the end.
  auto end = Clock::now() + 825 * 24h;
  EXPECT_TRUE(LanCertCoversCurrentIPs(pair->cert_pem, {}, end - 7 * 24h - 1h));
  EXPECT_FALSE(LanCertCoversCurrentIPs(pair->cert_pem, {}, end - 7 * 24h + 1h));
}

// Concurrent loads on a directory without files: one pair at the end, matching, and
// every caller got a pair that matches itself.
TEST_F(CertificateTest, ConcurrentLoadsLeaveOneMatchingPair) {
  std::vector<std::thread> threads;
  std::vector<Result<LANCertificate>> results(8, Status::Error("not run"));
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back(
        [&, i] { results[i] = LoadOrCreateLanCertificate(ConfigPath(), {"192.0.2.10"}); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->cert_pem, results[0]->cert_pem);  // generated once, then loaded
  }
  EXPECT_EQ(ReadFile(Paths().cert).value_or(""), results[0]->cert_pem);
  EXPECT_EQ(ReadFile(Paths().key).value_or(""), results[0]->key_pem);
}

TEST_F(CertificateTest, UnwritableDirectoryIsAnError) {
  // The data "directory" is a file: nothing can be written below it, even by root.
  ASSERT_TRUE(WriteFileAtomic(dir_.Sub("file"), "x").ok());
  auto r = LoadOrCreateLanCertificate(dir_.Sub("file/config.json"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.status().message().find("not a directory"), std::string::npos)
      << r.status().message();
}

}  // namespace
}  // namespace plovex::lan
