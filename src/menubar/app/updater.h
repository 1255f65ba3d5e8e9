#pragma once
// Updater: checks the maker's manifest for a newer version, offers it, downloads the
// update's packages (update.h: TrustPackages; the service and the tray package on
// Linux, one .pkg on macOS), verifies each one's SHA-256 and hands them over together
// to be installed.
//
// Every request uses a new network access manager (no shared cache, cookies or stored
// credentials) that is released when its answer has been handled. The manifest is
// fetched from the cloud origin given at construction (the build's cloud host in the
// application; a loopback test server in tests). A package is downloaded only when it
// passes the trust test (update.h); otherwise the download page opens in the browser.
// A manifest larger than kMaxManifestBytes is not read further: it is not an update list.
// Packages are downloaded one after the other, in the update's order; each is written to
// a hidden temporary file in the Downloads folder, digested in one pass on a worker
// thread, then renamed over its file name (TrustedPackage::file_name). Downloads larger
// than kMaxPackageBytes are cut off and fail. When any package fails, the files this
// update saved so far are removed as well and nothing is handed over; only when every
// package is verified are their paths handed to Hooks::install, in order.
//
// The user interface and the operating system are reached through Hooks only, so tests
// can answer the offer and see the alerts, the opened page and the installation.
//
// Thread safety: main thread only.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTemporaryFile>
#include <QUrl>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/json.h"
#include "menubar/update.h"

namespace plovex::menubar {

class Updater : public QObject {
  Q_OBJECT

 public:
  struct Hooks {
    std::function<void(const QString&)> set_title;              // the update item
    std::function<void(const QString&, const QString&)> alert;  // showAlert
    std::function<bool(const QString&, const QString&)> ask;    // true: download
    std::function<void(const QUrl&)> open_url;                  // the download page
    // The verified packages of `version`, absolute paths in installation order.
    std::function<void(const QString& version, const QStringList& files)> install;
    std::function<std::string()> current_version;  // runningVersion or own
    std::function<QString()> downloads_dir;
  };

  Updater(CloudOrigin cloud, Hooks hooks, QObject* parent = nullptr);

  // A silent check (user_initiated false) only retitles the update item.
  void CheckForUpdates(bool user_initiated);

 Q_SIGNALS:
  // Emitted when a check or a download has been handled completely (for tests).
  void finished();

 private:
  // One "Download and Install": the packages and the files saved so far.
  struct Run {
    std::vector<TrustedPackage> packages;
    QString dir;        // the Downloads folder
    QStringList saved;  // verified files, in order; packages[saved.size()] is next
  };

  void OfferUpdate(const json::Value& entry, const std::string& current);
  // Downloads the run's next package.
  void DownloadNext(std::shared_ptr<Run> run);
  // One package has ended: `message` empty when it was verified and saved at
  // `destination`, else the alert's text.
  void PackageDone(QTemporaryFile* file, std::shared_ptr<Run> run, const QString& destination,
                   const QString& message);

  const CloudOrigin cloud_;
  const Hooks hooks_;
};

}  // namespace plovex::menubar
