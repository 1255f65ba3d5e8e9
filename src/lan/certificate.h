#pragma once
// The LAN certificate: a self-signed server certificate for the HTTPS listener that
// other devices of the local network use while sharing is on.
//
// Profile: a new ECDSA P-256 key per generation; X.509 v3 signed with its own key
// (ECDSA with SHA-256); a random 128-bit serial; subject and issuer "Plovex" /
// "Plovex Print Agent"; valid from one hour before generation for 825 days; key usage
// digital signature + key encipherment (critical); extended key usage server
// authentication; no basic constraints; IP addresses 127.0.0.1 and then the given
// LAN addresses in order; DNS names "localhost" and then the host name when the
// system reports one.
//
// Files: "lan.crt" (one "CERTIFICATE" PEM block) and "lan.key" (one "EC PRIVATE KEY"
// PEM block, SEC 1) beside config.json, each mode 0600 and written atomically
// (certificate first). A load that finds a missing, damaged or mismatched pair, or a
// certificate that expires within 7 days or lacks one of the current LAN addresses,
// generates a new pair; such files are never handed out.
//
// Errors: texts for people, e.g. "generate key: ..." or the file error of
// WriteFileAtomic ("open /x/lan.crt.tmp: permission denied").
//
// Thread safety: loads and generations of the whole process run one at a time (one
// process-wide lock), so concurrent callers never leave the two files holding halves
// of different pairs. lanCertCoversCurrentIPs is a pure function.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace plovex::lan {

struct TlsPaths {
  std::string cert;  // "<dir of config.json>/lan.crt"
  std::string key;   // "<dir of config.json>/lan.key"
};
TlsPaths TlsPathsFor(const std::string& config_path);

// A matching certificate and key, checked to parse, in the PEM form the TLS layer
// loads.
struct LANCertificate {
  std::string cert_pem;
  std::string key_pem;
};

// Renewal margin before the end of validity.
inline constexpr auto kRenewBefore = std::chrono::hours(168);

// The files beside `configPath` when they hold a matching pair that covers
// `lan_ips` and is not due for renewal; otherwise a newly generated pair.
Result<LANCertificate> LoadOrCreateLanCertificate(const std::string& config_path,
                                                  const std::vector<std::string>& lan_ips);

// True when the first certificate in `cert_pem` parses, is valid for more than the
// renewal margin after `now`, and names every address of `lan_ips` as an IP address.
bool LanCertCoversCurrentIPs(
    std::string_view cert_pem, const std::vector<std::string>& lan_ips,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

// Generates a new key and certificate valid from `now` (minus one hour), writes both
// files and returns them.
Result<LANCertificate> GenerateLanCertificate(
    const TlsPaths& paths, const std::vector<std::string>& lan_ips,
    std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

}  // namespace plovex::lan
