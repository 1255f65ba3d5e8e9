/*
 * Keeps a self-signed TLS certificate and its key as two PEM files beside the configuration file.
 * Loading reads both, checks that they belong together, that the certificate is not close to its
 * end and that it lists the current LAN addresses; if one check fails, a new pair is built,
 * written and returned. One process-wide mutex covers the whole of loading or generating, so two
 * callers never write the files at once. OpenSSL objects are held in smart pointers, and helpers
 * clear OpenSSL's per-thread error queue so that an old error is not reported for a later failure.
 */
#include "lan/certificate.h"

#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "common/file_util.h"
#include "common/random.h"

namespace plovex::lan {
namespace {

constexpr auto kValidity = std::chrono::hours(19'800);  // 825 days
// The certificate is valid from an hour before its making, so a client whose clock runs up to an
// hour behind still accepts it.
constexpr auto kBackdate = std::chrono::hours(1);
constexpr char kCommonName[] = "Plovex Print Agent";
constexpr char kOrganisation[] = "Plovex";

// Turns an OpenSSL free function into a stateless deleter; unique_ptr does not call it for a null
// pointer.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using EncoderPtr =
    std::unique_ptr<OSSL_ENCODER_CTX, Deleter<OSSL_ENCODER_CTX, OSSL_ENCODER_CTX_free>>;

void FreeNames(GENERAL_NAMES* names) { GENERAL_NAMES_free(names); }
void FreeEku(EXTENDED_KEY_USAGE* eku) { EXTENDED_KEY_USAGE_free(eku); }
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES, FreeNames>>;
using EkuPtr = std::unique_ptr<EXTENDED_KEY_USAGE, Deleter<EXTENDED_KEY_USAGE, FreeEku>>;
using BitsPtr = std::unique_ptr<ASN1_BIT_STRING, Deleter<ASN1_BIT_STRING, ASN1_BIT_STRING_free>>;

// The certificate and key files hold one small PEM block each.
constexpr size_t kMaxPemFileBytes = 64 << 10;

// Loads and generations of the whole process, one at a time.
std::mutex& CertMu() {
  // Created on first use, which the language makes safe when several threads arrive together.
  static std::mutex mu;
  return mu;
}

// "<what>: <first OpenSSL error>", or just "<what>" when the queue is empty.
Status SslError(std::string_view what) {
  std::string text(what);
  // Takes the oldest queued error, usually the root cause; the later ones are dropped by
  // ERR_clear_error below.
  unsigned long err = ERR_get_error();
  if (err != 0) {
    char buf[256];
    ERR_error_string_n(err, buf, sizeof buf);
    const char* reason = ERR_reason_error_string(err);
    text += ": ";
    // Codes without a registered reason text fall back to the numeric form in buf.
    text += reason ? reason : buf;
  }
  ERR_clear_error();
  return Status::Error(std::move(text));
}

// Copies the text out, because the pointer from BIO_get_mem_data belongs to the BIO and dies with
// it. An empty BIO gives an empty string.
std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

// The passphrase callback of every PEM read: there is none. Without it OpenSSL asks
// on the terminal for the passphrase of an encrypted key, and waits.
int NoPassphrase(char*, int, int, void*) { return -1; }

// Returns null when the text holds no readable certificate. The memory BIO reads `pem` in place
// without copying it, which works because the BIO is gone before the function returns. The error
// is cleared, as a damaged file is an expected case that leads to a new pair.
X509Ptr ParseCert(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  return cert;
}

// An encrypted key gives null as well, since NoPassphrase refuses to supply a passphrase; the
// loader then treats the pair as unusable.
PkeyPtr ParseKey(std::string_view pem) {
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return nullptr;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassphrase, nullptr));
  ERR_clear_error();
  return key;
}

// Both parse and the key is the certificate's.
bool PairMatches(const LANCertificate& pair) {
  X509Ptr cert = ParseCert(pair.cert_pem);
  PkeyPtr key = ParseKey(pair.key_pem);
  // Both pointers are tested before the comparison, which needs two parsed objects.
  bool ok = cert && key && X509_check_private_key(cert.get(), key.get()) == 1;
  ERR_clear_error();
  return ok;
}

std::string HostName() {
  char name[256] = {};
  // One byte less than the buffer is offered, so the name stays zero-terminated even when
  // gethostname cuts it short.
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Takes ownership of `value` in every case: it ends up inside `names` or is freed here, so callers
// must not free it afterwards.
Status AddName(GENERAL_NAMES* names, int type, ASN1_STRING* value) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  if (!name) {
    ASN1_STRING_free(value);
    return SslError("subject alternative name");
  }
  // From here the name owns the value, so freeing the name on a failed push frees both.
  GENERAL_NAME_set0_value(name, type, value);
  if (sk_GENERAL_NAME_push(names, name) == 0) {
    GENERAL_NAME_free(name);
    return SslError("subject alternative name");
  }
  return Status::OK();
}

// Lists the loopback address and "localhost" besides the LAN addresses, so local clients can use
// the same certificate. One address that does not parse fails the whole generation; a host name
// that can't be read is just left out.
Status AddAltNames(X509* cert, const std::vector<std::string>& lan_ips) {
  NamesPtr names(GENERAL_NAMES_new());
  if (!names) return SslError("subject alternative name");
  std::vector<std::string> ips{"127.0.0.1"};
  ips.insert(ips.end(), lan_ips.begin(), lan_ips.end());
  for (const std::string& ip : ips) {
    ASN1_OCTET_STRING* octets = a2i_IPADDRESS(ip.c_str());
    if (!octets) return SslError("invalid IP address " + ip);
    if (Status st = AddName(names.get(), GEN_IPADD, octets); !st.ok()) return st;
  }
  std::vector<std::string> dns{"localhost"};
  if (std::string host = HostName(); !host.empty()) dns.push_back(host);
  for (const std::string& name : dns) {
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    // ASN1_STRING_set copies the bytes. Until AddName takes over, the string is still owned here
    // and is freed on failure; freeing null does nothing.
    if (!text || ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
      ASN1_IA5STRING_free(text);
      return SslError("subject alternative name");
    }
    if (Status st = AddName(names.get(), GEN_DNS, text); !st.ok()) return st;
  }
  // The extension is encoded into the certificate, so `names` keeps its own objects and frees them
  // on return. The 0 marks it as not critical.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return SslError("subject alternative name");
  return Status::OK();
}

// Limits the key to signatures and key encipherment, marked critical, and the certificate to TLS
// servers, not critical. Bits are numbered as in the X.509 key usage extension.
Status AddUsages(X509* cert) {
  BitsPtr usage(ASN1_BIT_STRING_new());
  if (!usage || ASN1_BIT_STRING_set_bit(usage.get(), 0, 1) != 1 ||  // digitalSignature
      ASN1_BIT_STRING_set_bit(usage.get(), 2, 1) != 1 ||            // keyEncipherment
      X509_add1_ext_i2d(cert, NID_key_usage, usage.get(), 1, X509V3_ADD_DEFAULT) != 1) {
    return SslError("key usage");
  }
  EkuPtr eku(sk_ASN1_OBJECT_new_null());
  // OBJ_nid2obj returns an entry of OpenSSL's static table; freeing the list later leaves such
  // entries alone.
  if (!eku || sk_ASN1_OBJECT_push(eku.get(), OBJ_nid2obj(NID_server_auth)) == 0 ||
      X509_add1_ext_i2d(cert, NID_ext_key_usage, eku.get(), 0, X509V3_ADD_DEFAULT) != 1) {
    return SslError("extended key usage");
  }
  return Status::OK();
}

// Gives each certificate a random serial number, so that a regenerated one with the same issuer
// name is practically never taken for its predecessor. Sixteen bytes stay below the 20 octets
// X.509 allows, even with the zero byte that DER puts before a set top bit.
Status SetSerial(X509* cert) {
  auto hex = RandomHex(16);  // uniform in 0 .. 2^128-1
  if (!hex.ok()) return hex.status();
  BIGNUM* raw = nullptr;
  // Allocates the number because `raw` is null, and returns the count of digits read, so 0 means
  // failure.
  if (BN_hex2bn(&raw, hex->c_str()) == 0) return SslError("serial number");
  BnPtr bn(raw);
  // Writes into the certificate's own serial field, so there is nothing to hand over or free.
  if (!BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert))) return SslError("serial number");
  return Status::OK();
}

// The name belongs to the certificate and is filled in place. The issuer is copied from it only
// after both entries are added; equal subject and issuer are what a self-signed certificate needs.
Status SetNames(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  auto add = [&](const char* field, const char* value) {
    return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                      reinterpret_cast<const unsigned char*>(value), -1, -1,
                                      0) == 1;
  };
  if (!add("O", kOrganisation) || !add("CN", kCommonName) || X509_set_issuer_name(cert, name) != 1)
    return SslError("certificate name");
  return Status::OK();
}

// No cipher is set on the encoder, so the key is written unencrypted, which is the only form
// ParseKey can read back.
Result<std::string> KeyPem(EVP_PKEY* key) {
  // The type-specific structure of an EC key is SEC 1 ("EC PRIVATE KEY").
  EncoderPtr enc(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_ALL, "PEM", "type-specific", nullptr));
  BioPtr bio(BIO_new(BIO_s_mem()));
  // A context is returned even when no encoder fits the key; that case shows up only when
  // OSSL_ENCODER_to_bio fails.
  if (!enc || !bio || OSSL_ENCODER_to_bio(enc.get(), bio.get()) != 1) return SslError("encode key");
  return BioText(bio.get());
}

// Builds the pair in memory and touches no file. With the backdating, the validity spans 825 days
// and one hour. A failing step returns its error, and the smart pointers release what was made so
// far.
Result<LANCertificate> BuildPair(const std::vector<std::string>& lan_ips,
                                 std::chrono::system_clock::time_point now) {
  PkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  if (!key) return SslError("generate key");
  X509Ptr cert(X509_new());
  if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
    return SslError("create certificate");
  if (Status st = SetSerial(cert.get()); !st.ok()) return st;
  if (Status st = SetNames(cert.get()); !st.ok()) return st;
  auto seconds = [](std::chrono::system_clock::time_point t) {
    return std::chrono::system_clock::to_time_t(t);
  };
  if (!ASN1_TIME_set(X509_getm_notBefore(cert.get()), seconds(now - kBackdate)) ||
      !ASN1_TIME_set(X509_getm_notAfter(cert.get()), seconds(now + kValidity))) {
    return SslError("certificate validity");
  }
  if (X509_set_pubkey(cert.get(), key.get()) != 1) return SslError("create certificate");
  if (Status st = AddUsages(cert.get()); !st.ok()) return st;
  if (Status st = AddAltNames(cert.get(), lan_ips); !st.ok()) return st;
  // Has to come after every other change, because the signature covers all the fields. X509_sign
  // returns the signature's length, so success is any value but 0.
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return SslError("sign certificate");

  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_X509(bio.get(), cert.get()) != 1) return SslError("encode certificate");
  LANCertificate pair;
  pair.cert_pem = BioText(bio.get());
  auto key_pem = KeyPem(key.get());
  if (!key_pem.ok()) return key_pem.status();
  pair.key_pem = std::move(*key_pem);
  return pair;
}

// The caller must hold CertMu. The new pair replaces whatever the two files held.
Result<LANCertificate> GenerateLocked(const TlsPaths& paths,
                                      const std::vector<std::string>& lan_ips,
                                      std::chrono::system_clock::time_point now) {
  auto pair = BuildPair(lan_ips, now);
  if (!pair.ok()) return pair.status();
  // A kill between the two writes leaves a new certificate beside the old key: the
  // next load sees a mismatched pair and generates again.
  if (Status st = WriteFileAtomic(paths.cert, pair->cert_pem); !st.ok()) return st;
  if (Status st = WriteFileAtomic(paths.key, pair->key_pem); !st.ok()) return st;
  // Parses the text just written. On failure the files stay, and the next load rejects them by
  // this same check and generates again.
  if (!PairMatches(*pair)) return Status::Error("generated certificate does not parse");
  return pair;
}

}  // namespace

// Places both files in the directory of the configuration file. "agent.json" gives "./lan.crt";
// "/agent.json" leaves an empty directory, which becomes "/" and gives "/lan.crt".
TlsPaths TlsPathsFor(const std::string& config_path) {
  size_t slash = config_path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : config_path.substr(0, slash);
  if (dir.empty()) dir = "/";
  if (dir.back() != '/') dir += '/';
  return TlsPaths{dir + "lan.crt", dir + "lan.key"};
}

// Every address in `lan_ips` must be listed; extra addresses in the certificate do no harm, so
// losing a network does not force a new one. With an empty list only the remaining validity
// counts.
bool LanCertCoversCurrentIPs(std::string_view cert_pem, const std::vector<std::string>& lan_ips,
                             std::chrono::system_clock::time_point now) {
  X509Ptr cert = ParseCert(cert_pem);
  if (!cert) return false;
  // X509_cmp_time gives -1 for an end at or before this moment and 0 for a time it can't read, so
  // both count as due for renewal.
  time_t renew_at = std::chrono::system_clock::to_time_t(now + kRenewBefore);
  // After (end of validity - margin) means: end of validity before now + margin.
  if (X509_cmp_time(X509_get0_notAfter(cert.get()), &renew_at) <= 0) return false;
  // Null when the certificate has no such extension; the loop is then skipped and no address
  // counts as listed.
  NamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr)));
  std::vector<std::string> listed;
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type != GEN_IPADD) continue;
    const ASN1_OCTET_STRING* ip = name->d.iPAddress;
    // Four octets make an IPv4 address; entries of another length are passed over.
    if (ASN1_STRING_length(ip) != 4) continue;
    const unsigned char* b = ASN1_STRING_get0_data(ip);
    listed.push_back(std::to_string(b[0]) + "." + std::to_string(b[1]) + "." +
                     std::to_string(b[2]) + "." + std::to_string(b[3]));
  }
  for (const std::string& ip : lan_ips) {
    if (std::find(listed.begin(), listed.end(), ip) == listed.end()) return false;
  }
  return true;
}

// Makes a new pair even when the files hold a usable one.
Result<LANCertificate> GenerateLanCertificate(const TlsPaths& paths,
                                              const std::vector<std::string>& lan_ips,
                                              std::chrono::system_clock::time_point now) {
  std::lock_guard lock(CertMu());
  return GenerateLocked(paths, lan_ips, now);
}

Result<LANCertificate> LoadOrCreateLanCertificate(const std::string& config_path,
                                                  const std::vector<std::string>& lan_ips) {
  TlsPaths paths = TlsPathsFor(config_path);
  // Held across reading and generating: a second caller waits, then finds the pair the first one
  // wrote instead of replacing it.
  std::lock_guard lock(CertMu());
  // Bounded: a file replaced by a device or a huge file is damaged, not read on.
  auto cert = ReadFile(paths.cert, kMaxPemFileBytes);
  auto key = ReadFile(paths.key, kMaxPemFileBytes);
  // A missing, unreadable or oversized file is no error to the caller; it leads to a new pair, as
  // a failed check does. Only a failure to generate or write is returned.
  if (cert.ok() && key.ok()) {
    LANCertificate pair{std::move(*cert), std::move(*key)};
    if (PairMatches(pair) && LanCertCoversCurrentIPs(pair.cert_pem, lan_ips)) return pair;
  }
  return GenerateLocked(paths, lan_ips, std::chrono::system_clock::now());
}

}  // namespace plovex::lan
