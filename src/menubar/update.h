#pragma once
// Software update: the decisions of the update check and the trust test, apart from
// the network and the user interface.
//
// The maker's cloud host (one build-time constant, CloudOrigin::Default) serves the
// manifest at "/downloads/manifest.json" and the download page at "/print-agent". The
// manifest's platform entry (kPlatformKey: "linux" here, "macos" on macOS) names the
// offered "version", the package "url" (absolute, or relative to the cloud host's
// root) and its "sha256". On macOS that one package (.pkg) carries everything. On
// Linux the product is two Debian packages of the same version: the entry's package is
// the tray application's, which depends on exactly the service package of its version,
// and the entry's "service" object names that one ({"url", "sha256"}; its version is the
// entry's). Both are downloaded and installed together in one apt transaction, because
// the desktop's package installers take a single file and cannot find the dependency.
//
// Choices for values the maker does not promise:
// - Version texts compare numerically run by run (CompareVersions); runs of digits with
//   the same value are equal whatever their leading zeros ("2.03" equals "2.3").
// - A manifest that is not a JSON object, an entry that is not an object or a
//   "version" that is not a text: no newer version. A "url" or "sha256" that is not a
//   text counts as absent and fails the trust test.
//
// Thread safety: pure functions.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/status.h"

namespace plovex::menubar {

// What an update is made of.
enum class PackageLayout {
  kSinglePackage,   // macOS: one .pkg
  kServiceAndTray,  // Debian: the service package, then the tray package depending on it
};

#ifdef __APPLE__
inline constexpr char kPlatformKey[] = "macos";
inline constexpr char kPackageExtension[] = "pkg";
inline constexpr PackageLayout kPackageLayout = PackageLayout::kSinglePackage;
#else
inline constexpr char kPlatformKey[] = "linux";
inline constexpr char kPackageExtension[] = "deb";
inline constexpr PackageLayout kPackageLayout = PackageLayout::kServiceAndTray;
#endif

// The largest package the application downloads.
inline constexpr long long kMaxPackageBytes = 512LL << 20;
// The largest manifest the application reads; a longer answer is not an update list
// (it is not read further).
inline constexpr long long kMaxManifestBytes = 1LL << 20;

struct CloudOrigin {
  std::string host;
  int port = 443;

  // The build's cloud host (CMake PLOVEX_CLOUD_HOST) on the standard HTTPS port.
  static CloudOrigin Default();
  // "https://host/" (with ":port" when it is not 443).
  std::string RootUrl() const;
  std::string ManifestUrl() const;      // RootUrl() + "downloads/manifest.json"
  std::string DownloadPageUrl() const;  // RootUrl() + "print-agent"
};

// <0, 0, >0 as `a` is older than, equal to or newer than `b`: runs of decimal digits
// compare by value, other characters by byte value; when one text is a prefix of the
// other (in that sense) the longer one is greater.
int CompareVersions(std::string_view a, std::string_view b);
// True when `offered` is non-empty and greater than `current`.
bool IsNewerVersion(std::string_view offered, std::string_view current);

// The manifest in a response body, or nothing when it is not a JSON object.
std::optional<json::Value> ParseManifest(std::string_view body);
// The platform entry's "version" when it is a text.
std::optional<std::string> OfferedVersion(const json::Value& manifest);
// The platform entry (an object), or nothing.
std::optional<json::Value> PlatformEntry(const json::Value& manifest);

// A package that passed the trust test.
struct TrustedPackage {
  std::string version;
  std::string url;        // absolute https URL on the cloud host and port
  std::string sha256;     // 64 characters, lower case
  std::string file_name;  // "plovex-print-agent-<version>.<deb|pkg>"
};

// The trust test: the lower-cased "sha256" has 64 characters; "url" is a non-empty text
// that resolves (against the cloud root) to an absolute URL whose scheme is exactly
// "https", whose host equals the cloud host character for character and whose port
// (443 when not written) is the cloud's port; "version" is one or more runs of
// digits joined by single dots (it names the downloaded file). Errors, for people:
// "the offered version \"9.1/x\" is not a version number (digits and dots only)",
// "the package checksum is missing or not 64 characters long", "the package URL is
// missing", "the package URL is not https on plovex.com:443".
Result<TrustedPackage> TrustPackage(const json::Value& entry, const CloudOrigin& cloud);

// Every package of the update an entry offers, in the order they are installed, each
// through the trust test above. kSinglePackage: the entry's package,
// "plovex-print-agent-<version>.pkg". kServiceAndTray: first the service package
// ("service" → "url", "sha256"; the entry's version), "plovex-print-agent-service-
// <version>.deb", then the entry's package, "plovex-print-agent-<version>.deb". Errors
// as TrustPackage, and for the service package: "the update names no service package"
// ("service" absent or not an object), "the service package checksum is missing or not
// 64 characters long", "the service package URL is missing", "the service package URL
// is not https on plovex.com:443".
Result<std::vector<TrustedPackage>> TrustPackages(const json::Value& entry,
                                                  const CloudOrigin& cloud,
                                                  PackageLayout layout = kPackageLayout);

// Installing a Debian update: all its packages in one apt transaction run as the
// administrator through polkit, so that both packages end at the new version.
inline constexpr char kPkexecProgram[] = "/usr/bin/pkexec";
// pkexec's arguments: "/usr/bin/apt-get", "install", "--yes", then `files` (absolute
// paths, which apt takes as local package files).
std::vector<std::string> PrivilegedInstallArguments(const std::vector<std::string>& files);
// The same installation as a command for a terminal, each path quoted for the shell
// where needed: "sudo apt-get install /home/a/Downloads/x.deb '/home/a/My Files/y.deb'".
std::string ManualInstallCommand(const std::vector<std::string>& files);
// `word` as one word for the shell: as it is when it holds only letters, digits and
// / . _ - + , : @; else in single quotes.
std::string ShellQuote(std::string_view word);

enum class InstallExit { kInstalled, kNotAuthorised, kFailed };
// pkexec's exit code: 0 installed; 126 (the authentication was dismissed) and 127 (not
// authorised, or no authentication agent) not authorised; others (apt-get's 100) failed.
InstallExit ClassifyPkexecExit(int code);

// True for "2", "2.4.0": runs of digits joined by single dots, nothing else.
bool IsPlainVersion(std::string_view version);

// The lower-case hexadecimal SHA-256 of a whole file, read in one pass through a
// memory mapping. Errors: "open <path>: ...", "mmap <path>: ...", "sha256: ...".
Result<std::string> Sha256FileHex(const std::string& path);

}  // namespace plovex::menubar
