/*
 * Checks the update decisions with fixed inputs, mostly as tables whose rows hold an input and the
 * wanted result. The trust tests build manifest entries in memory and compare both the accepted
 * packages and the exact refusal texts. Layouts are passed explicitly where packages are listed,
 * so the Debian and macOS rules both run on either platform. Only the digest test touches the file
 * system, inside a temporary directory.
 */
#include "menubar/update.h"

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "testing/temp_dir.h"

namespace plovex::menubar {
namespace {

// The rows cover numeric order, leading zeros, prefixes, letters, empty texts and runs of 20
// digits, too long for a 64-bit integer. "2.3.010" against "2.3.9" shows that zeros are dropped
// before lengths are compared: 10 is greater than 9, although the text "010" sorts first.
TEST(CompareVersionsTest, Table) {
  struct {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.3.10", "2.3.9", 1},
      {"2.10.0", "2.9.9", 1},
      {"2.3.25.1", "2.3.25", 1},
      {"2.3.25", "2.3.25", 0},
      {"2.3.24", "2.3.25", -1},
      {"10.0", "9.99", 1},
      {"2.03", "2.3", 0},
      {"2.3.007", "2.3.7", 0},
      {"2.3.010", "2.3.9", 1},
      {"2.3.0", "2.3", 1},
      {"2.3b", "2.3a", 1},
      {"2.3", "2.3-beta", -1},
      {"", "", 0},
      {"", "1", -1},
      {"v2", "2", 1},
      {"2.3.99999999999999999999", "2.3.99999999999999999998", 1},
      {"00000000000000000000000001", "1", 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
    // The swapped call must give the opposite sign, so each row tests both directions and a wanted
    // 0 must hold both ways. The comparison is with -1, 0 and 1 exactly, which is stricter than
    // the header's promise of a sign.
    EXPECT_EQ(CompareVersions(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
  EXPECT_TRUE(IsNewerVersion("2.3.10", "2.3.9"));
  EXPECT_TRUE(IsNewerVersion("2.3.25.1", "2.3.25"));
  EXPECT_FALSE(IsNewerVersion("2.3.25", "2.3.25"));
  EXPECT_FALSE(IsNewerVersion("", ""));
  // Texts that differ but compare equal must not count as an update.
  EXPECT_FALSE(IsNewerVersion("2.03", "2.3"));
}

// The rows fail at different stages: the array and the non-JSON text in ParseManifest, a missing
// platform or a platform that is a plain text in PlatformEntry, and the numeric version when the
// member is read.
TEST(ManifestTest, OfferedVersion) {
  struct {
    const char* body;
    std::optional<std::string> version;
  } cases[] = {
      {R"({"linux":{"version":"2.4.0","url":"/x","sha256":"y"},"macos":{"version":"9"}})", "2.4.0"},
      {R"({"linux":{"version":7}})", std::nullopt},
      {R"({"linux":"2.4.0"})", std::nullopt},
      {R"({"other":{"version":"2.4.0"}})", std::nullopt},
      {R"([{"linux":{"version":"2.4.0"}}])", std::nullopt},
      {"not json", std::nullopt},
  };
  for (const auto& c : cases) {
    auto manifest = ParseManifest(c.body);
    // A refused manifest and a manifest without a usable version count as the same outcome.
    std::optional<std::string> got = manifest ? OfferedVersion(*manifest) : std::nullopt;
#ifdef __APPLE__
    (void)got;
#else
    // The wanted versions belong to the "linux" entry, so they are compared only where that is the
    // platform key. In the first row a macOS build would read "9" instead.
    EXPECT_EQ(got, c.version) << c.body;
#endif
  }
}

// A row with a URL must be accepted with exactly that resolved URL; a row without one must be
// refused. Most rows change one thing from a good entry, so a refusal points at the rule being
// tested.
TEST(TrustPackageTest, Table) {
  const std::string digest(64, 'a');
  // Differs from digest only in case, for the row that expects the stored digest in lower case.
  const std::string upper(64, 'A');
  CloudOrigin cloud{"plovex.example", 443};
  struct {
    const char* name;
    json::Value entry;
    std::optional<std::string> url;
  } cases[] = {
      {"RelativePath",
       {{"version", "2.4.0"}, {"url", "/downloads/p.deb"}, {"sha256", digest}},
       "https://plovex.example/downloads/p.deb"},
      {"RelativeNoSlash",
       {{"url", "downloads/p.deb"}, {"sha256", digest}},
       "https://plovex.example/downloads/p.deb"},
      {"Absolute",
       {{"url", "https://plovex.example/p.deb?x=1"}, {"sha256", digest}},
       "https://plovex.example/p.deb?x=1"},
      {"UpperCaseDigest", {{"url", "/p.deb"}, {"sha256", upper}}, "https://plovex.example/p.deb"},
      {"OtherHost", {{"url", "https://evil.example/p.deb"}, {"sha256", digest}}, std::nullopt},
      {"SchemeRelativeOtherHost",
       {{"url", "//evil.example/p.deb"}, {"sha256", digest}},
       std::nullopt},
      {"SubdomainIsOtherHost",
       {{"url", "https://cdn.plovex.example/p"}, {"sha256", digest}},
       std::nullopt},
      {"HostCaseDiffers", {{"url", "https://PLOVEX.example/p"}, {"sha256", digest}}, std::nullopt},
      {"PlainHttp", {{"url", "http://plovex.example/p.deb"}, {"sha256", digest}}, std::nullopt},
      {"UserInfoTrick",
       {{"url", "https://plovex.example@evil.example/p"}, {"sha256", digest}},
       std::nullopt},
      {"Digest63", {{"url", "/p.deb"}, {"sha256", std::string(63, 'a')}}, std::nullopt},
      {"Digest65", {{"url", "/p.deb"}, {"sha256", std::string(65, 'a')}}, std::nullopt},
      {"NoUrl", {{"sha256", digest}}, std::nullopt},
      {"EmptyUrl", {{"url", ""}, {"sha256", digest}}, std::nullopt},
      {"UrlNotText", {{"url", 5}, {"sha256", digest}}, std::nullopt},
      {"DigestNotText", {{"url", "/p.deb"}, {"sha256", 5}}, std::nullopt},
      {"BadReference", {{"url", "https://[x/p"}, {"sha256", digest}}, std::nullopt},
      {"SamePortWritten",
       {{"url", "https://plovex.example:443/p"}, {"sha256", digest}},
       "https://plovex.example:443/p"},
      {"OtherPort", {{"url", "https://plovex.example:8443/p"}, {"sha256", digest}}, std::nullopt},
      {"PortWithLeadingZero",
       {{"url", "https://plovex.example:0443/p"}, {"sha256", digest}},
       std::nullopt},
      {"EmptyPort", {{"url", "https://plovex.example:/p"}, {"sha256", digest}}, std::nullopt},
      // The version names the file in Downloads: digits and dots only.
      {"VersionEscapesFolder",
       {{"version", "9.1/../../escaped"}, {"url", "/p.deb"}, {"sha256", digest}},
       std::nullopt},
      {"VersionWithLetters",
       {{"version", "2.4.0-beta"}, {"url", "/p"}, {"sha256", digest}},
       std::nullopt},
      {"VersionDots", {{"version", ".."}, {"url", "/p"}, {"sha256", digest}}, std::nullopt},
      {"VersionDoubleDot", {{"version", "2..4"}, {"url", "/p"}, {"sha256", digest}}, std::nullopt},
      {"VersionTrailingDot",
       {{"version", "2.4."}, {"url", "/p"}, {"sha256", digest}},
       std::nullopt},
      {"VersionEmpty", {{"version", ""}, {"url", "/p"}, {"sha256", digest}}, std::nullopt},
      {"VersionNotText", {{"version", 2}, {"url", "/p"}, {"sha256", digest}}, std::nullopt},
      {"VersionOneRun",
       {{"version", "3"}, {"url", "/p"}, {"sha256", digest}},
       "https://plovex.example/p"},
  };
  for (const auto& c : cases) {
    json::Value entry = c.entry;
    // Rows that leave the version out get a good one, so they pass or fail on their URL or digest
    // alone. The test is for presence, not content, so the rows with an empty or numeric version
    // keep theirs.
    if (!entry.contains("version")) entry["version"] = "2.4.0";
    auto p = TrustPackage(entry, cloud);
    // An assertion rather than an expectation: the lines below read the wanted URL, which exists
    // only if acceptance and the row agree.
    ASSERT_EQ(p.ok(), c.url.has_value()) << c.name << " " << entry.dump();
    if (p.ok()) {
      EXPECT_EQ(p->url, *c.url) << c.name;
      // Holds for the upper-case row as well, since the digest is lowered on the way in.
      EXPECT_EQ(p->sha256, digest) << c.name;
    }
  }
  auto p = TrustPackage({{"version", "2.4.0"}, {"url", "/p"}, {"sha256", digest}}, cloud);
  ASSERT_TRUE(p.ok());
  // TrustPackage alone uses the extension of the build's platform, so the wanted name is put
  // together from the same constant.
  EXPECT_EQ(p->file_name, std::string("plovex-print-agent-2.4.0.") + kPackageExtension);
  // A test origin on another port keeps the port in the resolved location.
  auto local = TrustPackage({{"version", "2.4.0"}, {"url", "/p"}, {"sha256", digest}},
                            CloudOrigin{"localhost", 8443});
  ASSERT_TRUE(local.ok());
  // The reference "/p" has no host or port, so both come from the root URL, which writes the port
  // because it is not 443.
  EXPECT_EQ(local->url, "https://localhost:8443/p");
  // Only the test origin's own port.
  EXPECT_FALSE(
      TrustPackage({{"version", "2.4.0"}, {"url", "https://localhost/p"}, {"sha256", digest}},
                   CloudOrigin{"localhost", 8443})
          .ok());

  // The refusals say why.
  auto escaped = TrustPackage(
      {{"version", "9.1/../../escaped"}, {"url", "/p.deb"}, {"sha256", digest}}, cloud);
  ASSERT_FALSE(escaped.ok());
  // The whole message is compared, including the offered version in quotes, because it is meant
  // for people to read.
  EXPECT_EQ(escaped.status().message(),
            "the offered version \"9.1/../../escaped\" is not a version number (digits and dots "
            "only)");
  auto moved = TrustPackage(
      {{"version", "2.4.0"}, {"url", "https://plovex.example:8443/p"}, {"sha256", digest}}, cloud);
  ASSERT_FALSE(moved.ok());
  // The message names port 443 although RootUrl leaves it out, so a reader can see what the
  // refused 8443 was measured against.
  EXPECT_EQ(moved.status().message(), "the package URL is not https on plovex.example:443");
}

// Runs the two-package layout with one good tray package and a varying service object. A row
// without an error text must give both packages, service first; the others must give exactly their
// message.
TEST(TrustPackagesTest, DebianUpdateNamesBothPackages) {
  const std::string digest(64, 'a');
  // Unlike the tray's digest in letter and in case, so mixing up the two packages or skipping the
  // lower-casing would show.
  const std::string other(64, 'B');
  CloudOrigin cloud{"plovex.example", 443};
  // A null service leaves the member out altogether, which is how the "Absent" row differs from
  // "NotAnObject", where the member exists but is a text.
  auto entry_with = [&](json::Value service) {
    json::Value entry = {{"version", "2.4.0"}, {"url", "/downloads/tray.deb"}, {"sha256", digest}};
    if (!service.is_null()) entry["service"] = std::move(service);
    return entry;
  };
  struct {
    const char* name;
    json::Value service;
    std::optional<std::string> error;  // nothing: trusted
  } cases[] = {
      {"Present", {{"url", "/downloads/service.deb"}, {"sha256", other}}, std::nullopt},
      {"PresentAbsolute",
       {{"url", "https://plovex.example/downloads/service.deb"}, {"sha256", other}},
       std::nullopt},
      {"Absent", nullptr, "the update names no service package"},
      {"NotAnObject", "/downloads/service.deb", "the update names no service package"},
      {"PlainHttp",
       {{"url", "http://plovex.example/service.deb"}, {"sha256", other}},
       "the service package URL is not https on plovex.example:443"},
      {"OtherHost",
       {{"url", "https://evil.example/service.deb"}, {"sha256", other}},
       "the service package URL is not https on plovex.example:443"},
      {"OtherPort",
       {{"url", "https://plovex.example:8443/service.deb"}, {"sha256", other}},
       "the service package URL is not https on plovex.example:443"},
      {"NoUrl", {{"sha256", other}}, "the service package URL is missing"},
      {"ShortDigest",
       {{"url", "/service.deb"}, {"sha256", std::string(63, 'a')}},
       "the service package checksum is missing or not 64 characters long"},
      {"NoDigest",
       {{"url", "/service.deb"}},
       "the service package checksum is missing or not 64 characters long"},
  };
  for (const auto& c : cases) {
    auto packages = TrustPackages(entry_with(c.service), cloud, PackageLayout::kServiceAndTray);
    if (c.error) {
      ASSERT_FALSE(packages.ok()) << c.name;
      EXPECT_EQ(packages.status().message(), *c.error) << c.name;
      // A refused row has no packages to look into.
      continue;
    }
    ASSERT_TRUE(packages.ok()) << c.name << ": " << packages.status().message();
    // Asserted before the two elements are read by index.
    ASSERT_EQ(packages->size(), 2u) << c.name;
    const TrustedPackage& service = (*packages)[0];
    const TrustedPackage& tray = (*packages)[1];
    EXPECT_EQ(service.version, "2.4.0") << c.name;
    EXPECT_EQ(service.url, "https://plovex.example/downloads/service.deb") << c.name;
    // The row gives 64 times "B"; the trusted package holds 64 times "b".
    EXPECT_EQ(service.sha256, std::string(64, 'b')) << c.name;
    EXPECT_EQ(service.file_name, "plovex-print-agent-service-2.4.0.deb") << c.name;
    EXPECT_EQ(tray.url, "https://plovex.example/downloads/tray.deb") << c.name;
    EXPECT_EQ(tray.sha256, digest) << c.name;
    EXPECT_EQ(tray.file_name, "plovex-print-agent-2.4.0.deb") << c.name;
  }

  // The entry's own package is tested first, with its own words.
  json::Value bad_tray = entry_with({{"url", "/service.deb"}, {"sha256", other}});
  // The service object is good here, so the refusal can come only from the tray package, and its
  // message says "package" without "service".
  bad_tray["url"] = "https://evil.example/tray.deb";
  auto refused = TrustPackages(bad_tray, cloud, PackageLayout::kServiceAndTray);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.status().message(), "the package URL is not https on plovex.example:443");
  // The service package has no version of its own: the entry's names both files.
  json::Value own_version =
      entry_with({{"url", "/service.deb"}, {"sha256", other}, {"version", "../x"}});
  auto versioned = TrustPackages(own_version, cloud, PackageLayout::kServiceAndTray);
  // Accepted because the service object's own version, "../x", is not read at all.
  ASSERT_TRUE(versioned.ok());
  EXPECT_EQ((*versioned)[0].file_name, "plovex-print-agent-service-2.4.0.deb");
}

// No service object is given and none is asked for: the single-package layout returns before
// looking for one.
TEST(TrustPackagesTest, MacUpdateIsOnePackage) {
  const std::string digest(64, 'a');
  json::Value entry = {{"version", "2.4.0"}, {"url", "/p.pkg"}, {"sha256", digest}};
  auto packages =
      TrustPackages(entry, CloudOrigin{"plovex.example", 443}, PackageLayout::kSinglePackage);
  ASSERT_TRUE(packages.ok());
  ASSERT_EQ(packages->size(), 1u);
  EXPECT_EQ((*packages)[0].url, "https://plovex.example/p.pkg");
  // The ".pkg" name is expected on every platform, since the layout sets it.
  EXPECT_EQ((*packages)[0].file_name, "plovex-print-agent-2.4.0.pkg");
  // The same entry with a foreign host shows that this layout goes through the trust test too.
  entry["url"] = "https://evil.example/p.pkg";
  EXPECT_FALSE(
      TrustPackages(entry, CloudOrigin{"plovex.example", 443}, PackageLayout::kSinglePackage).ok());
}

TEST(DebianInstallTest, CommandsAndExitCodes) {
  // The first path needs no quoting. The second has a space and an apostrophe, so it must be
  // quoted and its apostrophe escaped.
  std::vector<std::string> files = {"/home/ann/Downloads/plovex-print-agent-service-2.4.0.deb",
                                    "/home/ann/My Files/it's/plovex-print-agent-2.4.0.deb"};
  // The paths must arrive unchanged and in order, with no quotes added, because they are passed as
  // separate arguments.
  EXPECT_EQ(PrivilegedInstallArguments(files),
            (std::vector<std::string>{"/usr/bin/apt-get", "install", "--yes", files[0], files[1]}));
  EXPECT_EQ(ManualInstallCommand(files),
            "sudo apt-get install /home/ann/Downloads/plovex-print-agent-service-2.4.0.deb "
            "'/home/ann/My Files/it'\\''s/plovex-print-agent-2.4.0.deb'");
  // Unquoted, the shell would run what stands in the parentheses; in single quotes it remains
  // plain text.
  EXPECT_EQ(ManualInstallCommand({"/tmp/$(reboot).deb"}),
            "sudo apt-get install '/tmp/$(reboot).deb'");
  EXPECT_EQ(ClassifyPkexecExit(0), InstallExit::kInstalled);
  EXPECT_EQ(ClassifyPkexecExit(126), InstallExit::kNotAuthorised);
  EXPECT_EQ(ClassifyPkexecExit(127), InstallExit::kNotAuthorised);
  // Codes other than 0, 126 and 127 share one result, shown here by 100 and 1.
  EXPECT_EQ(ClassifyPkexecExit(100), InstallExit::kFailed);
  EXPECT_EQ(ClassifyPkexecExit(1), InstallExit::kFailed);
}

TEST(CloudOriginTest, Urls) {
  CloudOrigin c{"plovex.example", 443};
  EXPECT_EQ(c.ManifestUrl(), "https://plovex.example/downloads/manifest.json");
  EXPECT_EQ(c.DownloadPageUrl(), "https://plovex.example/print-agent");
  // A port other than 443 must appear in the root, from which the other addresses are built.
  EXPECT_EQ((CloudOrigin{"localhost", 8443}).RootUrl(), "https://localhost:8443/");
  // The host is set by the build, so the test asks only that there is one.
  EXPECT_FALSE(CloudOrigin::Default().host.empty());
}

// The two files take different paths through the function: the empty one is digested without a
// mapping, the three-byte one through it.
TEST(Sha256FileHexTest, KnownDigests) {
  testing::TempDir dir;
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("empty"), "").ok());
  ASSERT_TRUE(WriteFileAtomic(dir.Sub("abc"), "abc").ok());
  EXPECT_EQ(*Sha256FileHex(dir.Sub("empty")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(*Sha256FileHex(dir.Sub("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // A file that cannot be opened must give an error naming the step and the path, not a digest.
  auto missing = Sha256FileHex(dir.Sub("missing"));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.status().message(),
            "open " + dir.Sub("missing") + ": no such file or directory");
}

}  // namespace
}  // namespace plovex::menubar
