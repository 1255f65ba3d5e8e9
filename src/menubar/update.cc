#include "menubar/update.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "common/file_util.h"
#include "common/strings.h"
#include "menubar/update_config.h"

namespace plovex::menubar {
namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A member that is absent and one of another type give the same empty result, so callers handle a
// number in place of a text as if it were missing.
std::optional<std::string> TextMember(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

CloudOrigin CloudOrigin::Default() { return CloudOrigin{kCloudHost, 443}; }

std::string CloudOrigin::RootUrl() const {
  std::string url = "https://" + host;
  if (port != 443) url += ":" + std::to_string(port);
  return url + "/";
}

std::string CloudOrigin::ManifestUrl() const { return RootUrl() + "downloads/manifest.json"; }
std::string CloudOrigin::DownloadPageUrl() const { return RootUrl() + "print-agent"; }

// Walks both texts at once, taking a whole digit run from each when both stand on a digit and a
// single character otherwise. For "2.3.10" and "2.3.9" the first four characters match, then the
// runs "10" and "9" decide.
int CompareVersions(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (IsDigit(a[i]) && IsDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && IsDigit(a[ie])) ++ie;
      while (je < b.size() && IsDigit(b[je])) ++je;
      // Compare values without converting: strip leading zeros, then length, then digits.
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      // The stripping keeps a run's last digit, so "000" becomes "0" rather than an empty view.
      std::string_view ra = a.substr(is, ie - is), rb = b.substr(js, je - js);
      // Without leading zeros the longer run is the larger number, and runs of equal length order
      // as text. No integer is formed, so a run of any length cannot overflow.
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb); c != 0) return c < 0 ? -1 : 1;
      // Each side moves past its own run, because equal values can differ in length, as "007" and
      // "7" do.
      i = ie;
      j = je;
      continue;
    }
    if (a[i] != b[j])
      return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]) ? -1 : 1;
    ++i;
    ++j;
  }
  // One text has run out with all before it equal, so what is left decides: "2.3.0" is greater
  // than "2.3".
  if (i < a.size()) return 1;
  if (j < b.size()) return -1;
  return 0;
}

bool IsNewerVersion(std::string_view offered, std::string_view current) {
  return !offered.empty() && CompareVersions(offered, current) > 0;
}

std::optional<json::Value> ParseManifest(std::string_view body) {
  // With exceptions off, a syntax error gives a discarded value, which the next line turns into an
  // empty result.
  json::Value v = json::Value::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

std::optional<json::Value> PlatformEntry(const json::Value& manifest) {
  if (!manifest.is_object()) return std::nullopt;
  auto it = manifest.find(kPlatformKey);
  if (it == manifest.end() || !it->is_object()) return std::nullopt;
  return *it;
}

std::optional<std::string> OfferedVersion(const json::Value& manifest) {
  auto entry = PlatformEntry(manifest);
  if (!entry) return std::nullopt;
  return TextMember(*entry, "version");
}

bool IsPlainVersion(std::string_view version) {
  // True just after a digit. A dot needs it and clears it, so "2..4" fails at the second dot, ".5"
  // at the first, and "2.4." and "" at the final return.
  bool digit_before = false;
  for (char c : version) {
    if (IsDigit(c)) {
      digit_before = true;
    } else if (c == '.' && digit_before) {
      digit_before = false;
    } else {
      return false;
    }
  }
  return digit_before;
}

namespace {

// The location and digest parts of the trust test for one package object; `what` names
// the package in the errors ("package", "service package").
Result<TrustedPackage> TrustLocation(const json::Value& object, const CloudOrigin& cloud,
                                     const std::string& what) {
  // An absent digest becomes an empty text and fails the length test. Lower case matches what
  // Sha256FileHex returns.
  std::string digest = ToLowerAscii(TextMember(object, "sha256").value_or(""));
  if (digest.size() != 64) {
    return Status::Error("the " + what + " checksum is missing or not 64 characters long");
  }
  std::optional<std::string> reference = TextMember(object, "url");
  if (!reference || reference->empty()) return Status::Error("the " + what + " URL is missing");

  const Status elsewhere = Status::Error("the " + what + " URL is not https on " + cloud.host +
                                         ":" + std::to_string(cloud.port));
  const std::string root = cloud.RootUrl();  // the views below point into it
  auto base = boost::urls::parse_uri(root);
  auto ref = boost::urls::parse_uri_reference(*reference);
  if (!base || !ref) return elsewhere;
  boost::urls::url resolved;
  if (!boost::urls::resolve(*base, *ref, resolved)) return elsewhere;
  // Tested after resolving, so a relative reference is judged by where it leads:
  // "//other.example/p" takes https from the root but keeps its own host. User information before
  // "@" is not part of the host.
  if (resolved.scheme() != "https" || resolved.encoded_host() != cloud.host) return elsewhere;
  // The port as written: a text that is not exactly the cloud's port (or absent for
  // 443) is another origin.
  const std::string port(resolved.port());
  // A colon with nothing after it counts as a written port, and its empty text matches no number.
  // ":0443" differs from "443" as text and is refused too.
  const bool same_port = resolved.has_port() ? port == std::to_string(cloud.port) && port[0] != '0'
                                             : cloud.port == 443;
  if (!same_port) return elsewhere;

  TrustedPackage p;
  // The version and file name stay empty here; the callers fill them in.
  p.url = std::string(resolved.buffer());
  p.sha256 = digest;
  return p;
}

// True when the shell takes `word` as itself without quotes.
bool ShellSafe(std::string_view word) {
  // Unquoted, an empty word would vanish from the command line.
  if (word.empty()) return false;
  for (char c : word) {
    bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '/' ||
                c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':' || c == '@';
    if (!safe) return false;
  }
  return true;
}

}  // namespace

std::string ShellQuote(std::string_view word) {
  if (ShellSafe(word)) return std::string(word);
  std::string quoted = "'";
  for (char c : word) {
    if (c == '\'') {
      // Nothing can be escaped inside single quotes, so the quote is closed, an escaped one is
      // added and a new quote opened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// The version is tested first, so its error wins when several members are bad. It must pass before
// it becomes part of the file name, since it could otherwise carry path separators.
Result<TrustedPackage> TrustPackage(const json::Value& entry, const CloudOrigin& cloud) {
  const std::string version = TextMember(entry, "version").value_or("");
  if (!IsPlainVersion(version)) {
    return Status::Error("the offered version " + Quote(version) +
                         " is not a version number (digits and dots only)");
  }
  Result<TrustedPackage> p = TrustLocation(entry, cloud, "package");
  if (!p.ok()) return p;
  p->version = version;
  p->file_name = "plovex-print-agent-" + p->version + "." + kPackageExtension;
  return p;
}

Result<std::vector<TrustedPackage>> TrustPackages(const json::Value& entry,
                                                  const CloudOrigin& cloud, PackageLayout layout) {
  Result<TrustedPackage> tray = TrustPackage(entry, cloud);
  if (!tray.ok()) return tray.status();
  if (layout == PackageLayout::kSinglePackage) {
    // The extension follows the requested layout here, not the platform of the build.
    tray->file_name = "plovex-print-agent-" + tray->version + ".pkg";
    return std::vector<TrustedPackage>{*tray};
  }
  // The entry is known to be an object by now, because TrustPackage refuses anything else for want
  // of a version.
  auto service_member = entry.find("service");
  if (service_member == entry.end() || !service_member->is_object()) {
    return Status::Error("the update names no service package");
  }
  Result<TrustedPackage> service = TrustLocation(*service_member, cloud, "service package");
  if (!service.ok()) return service.status();
  service->version = tray->version;
  service->file_name = "plovex-print-agent-service-" + service->version + ".deb";
  tray->file_name = "plovex-print-agent-" + tray->version + ".deb";
  return std::vector<TrustedPackage>{*service, *tray};
}

std::vector<std::string> PrivilegedInstallArguments(const std::vector<std::string>& files) {
  // Each path is an argument of its own, so it needs no shell quoting, unlike in
  // ManualInstallCommand.
  std::vector<std::string> args = {"/usr/bin/apt-get", "install", "--yes"};
  args.insert(args.end(), files.begin(), files.end());
  return args;
}

std::string ManualInstallCommand(const std::vector<std::string>& files) {
  std::string command = "sudo apt-get install";
  for (const std::string& file : files) command += " " + ShellQuote(file);
  return command;
}

InstallExit ClassifyPkexecExit(int code) {
  switch (code) {
    case 0:
      return InstallExit::kInstalled;
    case 126:
    case 127:
      return InstallExit::kNotAuthorised;
    default:
      return InstallExit::kFailed;
  }
}

Result<std::string> Sha256FileHex(const std::string& path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  struct stat st;
  if (fstat(fd, &st) != 0) {
    // Saved before close, which may change errno.
    int err = errno;
    close(fd);
    return ErrnoStatus("stat", path, err);
  }
  const void* data = nullptr;
  size_t size = static_cast<size_t>(st.st_size);
  // mmap refuses a length of zero, so an empty file is not mapped and the digest is taken over an
  // empty text.
  if (size > 0) {
    data = mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
    if (data == MAP_FAILED) {
      int err = errno;
      close(fd);
      return ErrnoStatus("mmap", path, err);
    }
  }
  // The mapping stays valid after its descriptor is closed.
  close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  int ok = EVP_Digest(size > 0 ? data : "", size, digest, &length, EVP_sha256(), nullptr);
  // Unmapped before the result is checked, so a failed digest releases the mapping too.
  if (size > 0) munmap(const_cast<void*>(data), size);
  if (ok != 1) return Status::Error("sha256: digest failed");
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int k = 0; k < length; ++k) {
    // The high four bits come first: the byte 0xba gives "b", then "a".
    hex += kHex[digest[k] >> 4];
    hex += kHex[digest[k] & 15];
  }
  return hex;
}

}  // namespace plovex::menubar
