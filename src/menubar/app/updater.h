#pragma once
// Updater: checks the maker's manifest for a newer version, offers it, downloads the
// package, verifies its SHA-256 and hands it to the desktop's package installer.
//
// Every request uses a new network access manager (no shared cache, cookies or stored
// credentials) that is released when its answer has been handled. The manifest is
// fetched from the cloud origin given at construction (the build's cloud host in the
// application; a loopback test server in tests). A package is downloaded only when it
// passes the trust test (update.h); otherwise the download page opens in the browser.
// The download is written to a hidden temporary file in the Downloads folder, digested
// in one pass on a worker thread, then renamed over "plovex-print-agent-<version>.<deb|pkg>"; a
// file that fails is removed. Downloads larger than kMaxPackageBytes are cut off and fail.
//
// The user interface is reached through Hooks, so tests can answer the offer and see
// the alerts and the opened file.
//
// Thread safety: main thread only.

#include <QObject>
#include <QString>
#include <QTemporaryFile>
#include <QUrl>

#include <functional>
#include <string>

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
    std::function<void(const QUrl&)> open_url;                  // browser / installer
    std::function<std::string()> current_version;               // runningVersion or own
    std::function<QString()> downloads_dir;
  };

  Updater(CloudOrigin cloud, Hooks hooks, QObject* parent = nullptr);

  // A silent check (user_initiated false) only retitles the update item.
  void CheckForUpdates(bool user_initiated);

 Q_SIGNALS:
  // Emitted when a check or a download has been handled completely (for tests).
  void finished();

 private:
  void OfferUpdate(const json::Value& entry, const std::string& current);
  void download(const TrustedPackage& package);
  void FinishDownload(QTemporaryFile* file, const TrustedPackage& package,
                      const QString& destination, const QString& message);

  const CloudOrigin cloud_;
  const Hooks hooks_;
};

}  // namespace plovex::menubar
