#include "menubar/app/updater.h"

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QEventLoop>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QTimer>

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "testing/temp_dir.h"

namespace plovex::menubar {
namespace {

// A CA and a "localhost" certificate signed by it, made with the openssl tool.
void MakeCertificates(const std::string& dir) {
  // "set -e" ends the shell at the first failing step, so system() returns nonzero even though
  // openssl's own messages are thrown away. ext.cnf puts localhost into subjectAltName, which host
  // name checks go by.
  std::string script =
      "set -e; cd '" + dir +
      "'; openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout ca.key "
      "-out ca.crt -subj /CN=plovex-test-ca -days 2 -addext basicConstraints=critical,CA:TRUE "
      "-addext keyUsage=critical,keyCertSign 2>/dev/null; "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout server.key "
      "-out server.csr -subj /CN=localhost 2>/dev/null; "
      "printf 'subjectAltName=DNS:localhost\\n' > ext.cnf; "
      "openssl x509 -req -in server.csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 "
      "-extfile ext.cnf -out server.crt 2>/dev/null";
  ASSERT_EQ(system(script.c_str()), 0);
}

class UpdaterTest : public ::testing::Test {
 protected:
  // The order matters: ca.crt must exist before it is read, and the default TLS configuration must
  // hold the CA before a check opens its connection.
  void SetUp() override {
    MakeCertificates(dir_.path());
    MakeDirs(dir_.Sub("www/downloads")).IgnoreError();
    MakeDirs(dir_.Sub("Downloads")).IgnoreError();
    // Trust the test CA in this process only.
    QSslConfiguration tls = QSslConfiguration::defaultConfiguration();
    tls.addCaCertificates(QSslCertificate::fromPath(QString::fromStdString(dir_.Sub("ca.crt"))));
    QSslConfiguration::setDefaultConfiguration(tls);
  }
  // Runs even when a fatal assertion left the test body early, so no server process outlives its
  // test.
  void TearDown() override { StopServer(); }

  void StartServer() { Launch(dir_.Sub("www"), &server_pid_, &port_); }
  // A second server (another origin: same host, other port) serving `www`.
  void StartOtherServer(const std::string& www) { Launch(www, &other_pid_, &other_port_); }

  // Starts the Python server as a child process and returns once it has printed its port on
  // standard output. The port is thus chosen at run time and is not known before this call.
  void Launch(const std::string& www, pid_t* pid, int* port) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    std::string script =
        std::string(getenv("PLOVEX_SOURCE_DIR")) + "/src/menubar/app/https_test_server.py";
    std::string crt = dir_.Sub("server.crt"), key = dir_.Sub("server.key");
    *pid = fork();
    // In the child, standard output becomes the pipe. If python3 can't be executed, _exit ends the
    // child at once, without running the test program's exit handlers or flushing its buffered
    // output a second time.
    if (*pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      execlp("python3", "python3", script.c_str(), www.c_str(), crt.c_str(), key.c_str(),
             static_cast<char*>(nullptr));
      _exit(127);
    }
    // The parent must drop its copy of the write end. Otherwise fscanf would never see the end of
    // input when the child dies without printing a port, and the test would hang.
    close(fds[1]);
    FILE* out = fdopen(fds[0], "r");
    ASSERT_EQ(fscanf(out, "%d", port), 1);
    // Closes fds[0] as well, since the stream owns it.
    fclose(out);
  }
  void StopServer() {
    for (pid_t* pid : {&server_pid_, &other_pid_}) {
      // Skips servers that were never started or are already stopped, which lets a test call this
      // before TearDown does. Passing -1 to kill would signal every process the user may signal.
      if (*pid <= 0) continue;
      kill(*pid, SIGTERM);
      // Waiting reaps the child, so the server has really gone before the test goes on.
      waitpid(*pid, nullptr, 0);
      *pid = -1;
    }
  }
  // "-A" includes hidden files, so a temporary file left behind shows up too. Names come one per
  // line, and an empty folder gives an empty string.
  std::string DownloadsListing() {
    std::string listing;
    FILE* ls = popen(("ls -A '" + dir_.Sub("Downloads") + "'").c_str(), "r");
    char buf[256];
    while (fgets(buf, sizeof buf, ls) != nullptr) listing += buf;
    pclose(ls);
    return listing;
  }

  // `path` starts with a slash because it is appended to the folder name as it stands. A file can
  // be replaced between two checks while the server runs.
  void Serve(const std::string& path, const std::string& body) {
    ASSERT_TRUE(WriteFileAtomic(dir_.Sub("www") + path, body).ok());
  }
  // The entry names the tray package (`url`, `sha256`) and the service package, by
  // default "/service.deb" with the digest of kServicePackage.
  std::string Manifest(const std::string& version, const std::string& url,
                       const std::string& sha256, const std::string& service_url = "/service.deb",
                       std::string service_sha256 = "") {
    if (service_sha256.empty()) service_sha256 = Sha(kServicePackage);
    json::Value m = {{"linux",
                      {{"version", version},
                       {"url", url},
                       {"sha256", sha256},
                       {"service", {{"url", service_url}, {"sha256", service_sha256}}}}}};
    return m.dump();
  }
  static constexpr char kServicePackage[] = "pretend service package bytes";
  static std::string Sha(const std::string& bytes) {
    testing::TempDir d;
    EXPECT_TRUE(WriteFileAtomic(d.Sub("p"), bytes).ok());
    return *Sha256FileHex(d.Sub("p"));
  }

  // Runs one check and waits for it to be handled.
  void Check(bool user_initiated, bool answer = true) {
    Updater::Hooks hooks;
    hooks.set_title = [this](const QString& t) { titles_.push_back(t.toStdString()); };
    hooks.alert = [this](const QString& t, const QString& m) {
      alerts_.push_back(t.toStdString() + ": " + m.toStdString());
    };
    // Each offer is recorded before it is answered, so a declined one counts as well.
    hooks.ask = [this, answer](const QString& t, const QString& m) {
      offers_.push_back(t.toStdString() + " / " + m.toStdString());
      return answer;
    };
    hooks.open_url = [this](const QUrl& u) { opened_.push_back(u.toString().toStdString()); };
    hooks.install = [this](const QString& version, const QStringList& files) {
      std::string line = version.toStdString() + ":";
      for (const QString& f : files) line += " " + f.toStdString();
      installs_.push_back(line);
    };
    // Fixed, so the outcome depends on the manifest alone: 2.4.0 is newer, while 2.3.25 is up to
    // date.
    hooks.current_version = [] { return std::string("2.3.25"); };
    hooks.downloads_dir = [this] { return QString::fromStdString(dir_.Sub("Downloads")); };
    // Takes the port as it is now. After StopServer() port_ keeps its old value, so a later check
    // meets a port on which this server no longer listens.
    Updater updater(CloudOrigin{"localhost", port_}, std::move(hooks));
    QEventLoop loop;
    QObject::connect(&updater, &Updater::finished, &loop, &QEventLoop::quit);
    // Ends the wait after 30 seconds if finished never comes. The timeout reports nothing itself;
    // the test's expectations then have to fail.
    QTimer::singleShot(30000, &loop, &QEventLoop::quit);
    updater.CheckForUpdates(user_initiated);
    loop.exec();
  }

  testing::TempDir dir_;
  // -1 means that no such server is running.
  pid_t server_pid_ = -1, other_pid_ = -1;
  int port_ = 0, other_port_ = 0;
  // One list per recording hook, in call order. Alerts are kept as "title: message", offers as
  // "title / message", and installs as "version: file file".
  std::vector<std::string> titles_, alerts_, offers_, opened_, installs_;
};

// The bytes needn't form a real package, because the install hook only records the paths.
const char kPackage[] = "pretend .deb package bytes";
// Serves as the digest that must not match. Tests that need the true digest of kPackage call
// PackageSha().
const char kPackageSha[] = "a2b1b1a9a1dc8f9da4a8b2b8e8dd2a8e6b09ea1a3bd4c2b8cdbb0c7f7cf4f0a3";

std::string PackageSha() {
  testing::TempDir d;
  EXPECT_TRUE(WriteFileAtomic(d.Sub("p"), kPackage).ok());
  return *Sha256FileHex(d.Sub("p"));
}

TEST_F(UpdaterTest, SilentCheckOnlyRetitles) {
  StartServer();
  // /pkg.deb is not served, as a silent check has no reason to fetch it.
  Serve("/downloads/manifest.json", Manifest("2.4.0", "/pkg.deb", PackageSha()));
  Check(false);
  EXPECT_EQ(titles_, std::vector<std::string>{"Update Available \u00b7 2.4.0"});
  EXPECT_TRUE(alerts_.empty());
  EXPECT_TRUE(offers_.empty());
  EXPECT_TRUE(opened_.empty());
}

TEST_F(UpdaterTest, UserCheckUpToDateAndServerDown) {
  StartServer();
  Serve("/downloads/manifest.json", Manifest("2.3.25", "/pkg.deb", PackageSha()));
  Check(true);
  EXPECT_EQ(alerts_,
            std::vector<std::string>{"Software Update: Plovex Print Agent is up to date."});
  // The first half needs an answering server and the second a dead one. Both lists are cleared so
  // that only the second check's entries are compared.
  StopServer();
  alerts_.clear();
  titles_.clear();
  Check(true);
  EXPECT_EQ(titles_, std::vector<std::string>{"Check for Updates"});
  EXPECT_EQ(alerts_, std::vector<std::string>{"Software Update: Could not check for updates: the "
                                              "update server could not be reached."});
}

TEST_F(UpdaterTest, UserCheckSaysWhyItFailed) {
  StartServer();  // no manifest yet: the server answers 404
  Check(true);
  EXPECT_EQ(alerts_, std::vector<std::string>{
                         "Software Update: Could not check for updates: server answered 404."});
  Serve("/downloads/manifest.json", "<html>captive portal</html>");
  alerts_.clear();
  Check(true);
  EXPECT_EQ(alerts_, std::vector<std::string>{"Software Update: Could not check for updates: the "
                                              "answer was not an update list."});
  // A manifest without end is not held in memory: past its bound it is not an update
  // list, whatever it starts with.
  std::string endless = Manifest("2.4.0", "/pkg.deb", PackageSha());
  endless.insert(endless.size() - 1, size_t(kMaxManifestBytes), ' ');
  Serve("/downloads/manifest.json", endless);
  alerts_.clear();
  Check(true);
  EXPECT_TRUE(offers_.empty());
  EXPECT_EQ(alerts_, std::vector<std::string>{"Software Update: Could not check for updates: the "
                                              "answer was not an update list."});
}

TEST_F(UpdaterTest, UntrustedPackageOpensDownloadPage) {
  StartServer();
  Serve("/downloads/manifest.json", Manifest("2.4.0", "https://evil.example/p.deb", PackageSha()));
  Check(true);
  EXPECT_TRUE(offers_.empty());
  EXPECT_EQ(opened_, std::vector<std::string>{"https://localhost:" + std::to_string(port_) +
                                              "/print-agent"});
}

TEST_F(UpdaterTest, NotFoundDownloadAlertsAndRestoresTitle) {
  StartServer();
  // Only the tray package is missing. The service package comes first in the download order, so it
  // must be served for the run to get as far as the 404.
  Serve("/downloads/manifest.json", Manifest("2.4.0", "/missing.deb", PackageSha()));
  Serve("/service.deb", kServicePackage);
  Check(true);
  ASSERT_EQ(offers_.size(), 1u);
  EXPECT_EQ(offers_[0],
            "Plovex Print Agent 2.4.0 is available / You have 2.3.25. The installer is downloaded "
            "and its checksum verified before it opens.");
  // The title goes back to the offer after the failure, so the user can try again.
  EXPECT_EQ(titles_,
            (std::vector<std::string>{"Update Available \u00b7 2.4.0", "Downloading update\u2026",
                                      "Update Available \u00b7 2.4.0"}));
  EXPECT_EQ(alerts_,
            std::vector<std::string>{"Software Update: The update could not be downloaded."});
  // A failed download only alerts; the browser page is for updates that fail the trust test.
  EXPECT_TRUE(opened_.empty());
  EXPECT_TRUE(installs_.empty());
}

TEST_F(UpdaterTest, LaterDownloadsNothing) {
  StartServer();
  Serve("/downloads/manifest.json", Manifest("2.4.0", "/pkg.deb", PackageSha()));
  Serve("/pkg.deb", kPackage);
  Check(true, /*answer=*/false);
  EXPECT_EQ(offers_.size(), 1u);
  EXPECT_EQ(titles_, std::vector<std::string>{"Update Available \u00b7 2.4.0"});
  EXPECT_FALSE(FileExists(dir_.Sub("Downloads/plovex-print-agent-2.4.0.deb")));
}

// Either package failing its digest: nothing is handed over and no file of this update
// stays in Downloads (the service package, verified and saved first, is removed too).
TEST_F(UpdaterTest, DigestMismatchOfEitherPackageKeepsNoFile) {
  // Both packages are served, so the digest is the only thing that can fail.
  StartServer();
  Serve("/pkg.deb", kPackage);
  Serve("/service.deb", kServicePackage);
  // Each case gives the wrong digest to one package and the right one to the other, so the alert
  // can be traced to the package the case names.
  struct {
    const char* name;
    std::string manifest;
  } cases[] = {
      {"Service", Manifest("2.4.0", "/pkg.deb", PackageSha(), "/service.deb", kPackageSha)},
      {"Tray", Manifest("2.4.0", "/pkg.deb", kPackageSha)},
  };
  for (const auto& c : cases) {
    alerts_.clear();
    Serve("/downloads/manifest.json", c.manifest);
    Check(true);
    EXPECT_EQ(alerts_,
              std::vector<std::string>{
                  "Software Update: The downloaded file did not match its checksum, so "
                  "it was not opened. Try again or use the download page."})
        << c.name;
    // opened_ and installs_ are not cleared between the cases: they must stay empty through both.
    EXPECT_TRUE(opened_.empty()) << c.name;
    EXPECT_TRUE(installs_.empty()) << c.name;
    EXPECT_EQ(DownloadsListing(), "") << c.name;
  }
}

// A Linux entry without its service package fails the trust test: the reason is shown
// and the download page opens; nothing is offered or downloaded.
TEST_F(UpdaterTest, EntryWithoutServicePackageOpensDownloadPage) {
  StartServer();
  // Built by hand because Manifest() always adds a service package.
  json::Value m = {
      {"linux", {{"version", "2.4.0"}, {"url", "/pkg.deb"}, {"sha256", PackageSha()}}}};
  Serve("/downloads/manifest.json", m.dump());
  Serve("/pkg.deb", kPackage);
  Check(true);
  EXPECT_TRUE(offers_.empty());
  EXPECT_EQ(alerts_, std::vector<std::string>{
                         "Software Update: The offered update was refused (the update names no "
                         "service package). Use the download page instead."});
  EXPECT_EQ(opened_, std::vector<std::string>{"https://localhost:" + std::to_string(port_) +
                                              "/print-agent"});
  EXPECT_TRUE(installs_.empty());
  EXPECT_EQ(DownloadsListing(), "");
}

// A manifest whose version climbs out of Downloads: refused before anything is asked
// or downloaded, with the reason; nothing is written anywhere.
TEST_F(UpdaterTest, VersionThatEscapesDownloadsIsRefused) {
  StartServer();
  // Put into the usual file name, this version would give
  // Downloads/plovex-print-agent-9.1/../../escaped.deb. The first ".." leads back to Downloads and
  // the second to its parent, which is where escaped.deb is looked for below.
  Serve("/downloads/manifest.json", Manifest("9.1/../../escaped", "/pkg.deb", PackageSha()));
  Serve("/pkg.deb", kPackage);
  Check(true);
  EXPECT_TRUE(offers_.empty());
  EXPECT_EQ(alerts_, std::vector<std::string>{
                         "Software Update: The offered update was refused (the offered version "
                         "\"9.1/../../escaped\" is not a version number (digits and dots only)). "
                         "Use the download page instead."});
  EXPECT_FALSE(FileExists(dir_.Sub("escaped.deb")));
  EXPECT_FALSE(FileExists(dir_.Sub("Downloads/../escaped.deb")));
  EXPECT_EQ(DownloadsListing(), "");
}

// A package URL on the cloud host but another port fails the trust test; a package
// URL on the cloud's origin that redirects to another port is not followed, although
// the other port serves the genuine package.
TEST_F(UpdaterTest, OtherPortAndRedirectToAnotherPortAreRefused) {
  std::string other_www = dir_.Sub("other");
  ASSERT_TRUE(WriteFileAtomic(other_www + "/pkg.deb", kPackage).ok());
  // Both servers must be up before the manifests are written, since each URL or expected message
  // contains a port learned at start.
  StartOtherServer(other_www);
  StartServer();
  const std::string elsewhere = "https://localhost:" + std::to_string(other_port_) + "/pkg.deb";

  Serve("/downloads/manifest.json", Manifest("2.4.0", elsewhere, PackageSha()));
  Check(true);
  EXPECT_TRUE(offers_.empty());
  ASSERT_EQ(alerts_.size(), 1u);
  EXPECT_NE(alerts_[0].find("the package URL is not https on localhost:" + std::to_string(port_)),
            std::string::npos)
      << alerts_[0];

  alerts_.clear();
  Serve("/downloads/manifest.json", Manifest("2.4.0", "/pkg.deb", PackageSha()));
  // www holds no /pkg.deb itself, and the other server's copy matches the digest in the manifest.
  // If the redirect were followed, the update would succeed, so the alert shows that it was not.
  Serve("/pkg.deb.redirect", elsewhere);
  Serve("/service.deb", kServicePackage);
  Check(true);
  EXPECT_EQ(offers_.size(), 1u);
  EXPECT_EQ(alerts_,
            std::vector<std::string>{"Software Update: The update could not be downloaded."});
  // The one page comes from the first check, as opened_ was not cleared. The refused redirect
  // opened none.
  EXPECT_TRUE(opened_.size() == 1 && opened_[0].find("print-agent") != std::string::npos);
  EXPECT_EQ(DownloadsListing(), "");
}

// Both packages are downloaded and verified, then handed over together, the service
// package first; an older download of the same name is replaced and no temporary file
// stays behind.
TEST_F(UpdaterTest, VerifiedPackagesReplaceOldFilesAndAreInstalledTogether) {
  StartServer();
  // A manifest may write its digest in capitals, so the comparison must ignore case.
  std::string upper = PackageSha();
  for (char& c : upper) c = char(toupper(c));
  // One package URL is relative and the other spells out the cloud's origin; both forms must pass
  // the trust test.
  Serve("/downloads/manifest.json",
        Manifest("2.4.0", "/downloads/pkg.deb", upper,
                 "https://localhost:" + std::to_string(port_) + "/downloads/service.deb"));
  Serve("/downloads/pkg.deb", kPackage);
  Serve("/downloads/service.deb", kServicePackage);
  std::string tray = dir_.Sub("Downloads/plovex-print-agent-2.4.0.deb");
  std::string service = dir_.Sub("Downloads/plovex-print-agent-service-2.4.0.deb");
  ASSERT_TRUE(WriteFileAtomic(tray, "an older download").ok());
  Check(true);
  // alerts_[0] is evaluated only when the expectation fails, so an empty list is never indexed.
  EXPECT_TRUE(alerts_.empty()) << alerts_[0];
  EXPECT_TRUE(opened_.empty());
  EXPECT_EQ(installs_, std::vector<std::string>{"2.4.0: " + service + " " + tray});
  EXPECT_EQ(*ReadFile(tray), kPackage);
  EXPECT_EQ(*ReadFile(service), kServicePackage);
  EXPECT_EQ(DownloadsListing(),
            "plovex-print-agent-2.4.0.deb\nplovex-print-agent-service-2.4.0.deb\n");
  // A single "Downloading" title covers both packages, and the offer's title returns even after
  // success.
  EXPECT_EQ(titles_,
            (std::vector<std::string>{"Update Available \u00b7 2.4.0", "Downloading update\u2026",
                                      "Update Available \u00b7 2.4.0"}));
}

// The service package not found: the alert, nothing handed over, nothing kept.
TEST_F(UpdaterTest, MissingServicePackageInstallsNothing) {
  StartServer();
  Serve("/downloads/manifest.json", Manifest("2.4.0", "/pkg.deb", PackageSha(), "/gone.deb"));
  // The tray package is available and genuine, so the empty results below come from the missing
  // service package alone.
  Serve("/pkg.deb", kPackage);
  Check(true);
  EXPECT_EQ(alerts_,
            std::vector<std::string>{"Software Update: The update could not be downloaded."});
  EXPECT_TRUE(installs_.empty());
  EXPECT_EQ(DownloadsListing(), "");
}

}  // namespace
}  // namespace plovex::menubar

int main(int argc, char** argv) {
  // Qt's event loop, timers and network classes need an application object, so it is created
  // before the tests run and outlives them.
  QCoreApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
