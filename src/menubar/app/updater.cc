#include "menubar/app/updater.h"

#include <QFile>
#include <QFutureWatcher>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QTemporaryFile>
#include <QtConcurrent/QtConcurrentRun>

#include <fmt/format.h>

#include <memory>

#include "common/file_util.h"
#include "common/log.h"
#include "menubar/app/bounded_reply.h"
#include "menubar/texts.h"

namespace plovex::menubar {
namespace {

QString Q(const std::string& s) { return QString::fromStdString(s); }

// Counts time without any data moving, not the whole transfer, so a large package on a slow line
// can take longer than this.
constexpr int kIdleTimeoutMs = 60'000;

// A new manager for one request: nothing is shared with other requests or kept after.
QNetworkReply* Get(const QString& url, QObject* owner) {
  auto* session = new QNetworkAccessManager(owner);
  QNetworkRequest request{QUrl(url)};
  request.setTransferTimeout(kIdleTimeoutMs);
  request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
  request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
  // A redirect may move within the cloud's origin, never to another host, port or scheme.
  request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                       QNetworkRequest::SameOriginRedirectPolicy);
  QNetworkReply* reply = session->get(request);
  // The reply is a child of its manager, so callers delete just the reply and the manager follows.
  // Deferring that deletion keeps the parent alive while its child is still being destroyed.
  QObject::connect(reply, &QNetworkReply::destroyed, session, &QObject::deleteLater);
  return reply;
}

// Why a check gave no update list, for the alert.
std::string CheckFailure(QNetworkReply* reply) {
  // The HTTP status goes first because Qt also sets an error for codes such as 404 or 503, and the
  // number tells the person more. Past this test the status is 200 or there was no HTTP answer.
  QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
  if (status.isValid() && status.toInt() != 200) {
    return fmt::format(text::kFailureServerAnswered, status.toInt());
  }
  switch (reply->error()) {
    // A complete answer with status 200 ends up here only when its body did not parse as a
    // manifest.
    case QNetworkReply::NoError:
      return text::kFailureNotAList;
    case QNetworkReply::HostNotFoundError:
    case QNetworkReply::NetworkSessionFailedError:
    case QNetworkReply::TemporaryNetworkFailureError:
    case QNetworkReply::UnknownNetworkError:
      return text::kFailureNoNetwork;
    case QNetworkReply::TimeoutError:
    case QNetworkReply::OperationCanceledError:  // the transfer time-out
      return text::kFailureTimedOut;
    case QNetworkReply::SslHandshakeFailedError:
      return text::kFailureCertificate;
    default:
      return text::kFailureUnreachable;
  }
}

}  // namespace

Updater::Updater(CloudOrigin cloud, Hooks hooks, QObject* parent)
    : QObject(parent), cloud_(std::move(cloud)), hooks_(std::move(hooks)) {}

void Updater::CheckForUpdates(bool user_initiated) {
  QNetworkReply* reply = Get(Q(cloud_.ManifestUrl()), this);
  BoundReply(reply, kMaxManifestBytes);
  connect(reply, &QNetworkReply::finished, this, [this, reply, user_initiated] {
    reply->deleteLater();
    const bool too_large = ReplyCutOff(reply);
    std::optional<json::Value> manifest;
    if (!too_large && (reply->error() == QNetworkReply::NoError ||
                       reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid())) {
      QByteArray body = reply->readAll();
      manifest = ParseManifest(std::string_view(body.constData(), size_t(body.size())));
    }
    std::string offered = manifest ? OfferedVersion(*manifest).value_or("") : "";
    std::string current = hooks_.current_version();
    bool newer = IsNewerVersion(offered, current);
    hooks_.set_title(newer ? Q(fmt::format(text::kUpdateAvailable, offered))
                           : QString(text::kCheckForUpdates));
    if (user_initiated) {
      if (!newer) {
        if (manifest) {
          hooks_.alert(text::kSoftwareUpdate, text::kUpToDate);
        } else {
          std::string why = too_large ? text::kFailureNotAList : CheckFailure(reply);
          log::Printf("tray: update check failed: {} ({})", why,
                      reply->errorString().toStdString());
          hooks_.alert(text::kSoftwareUpdate, Q(fmt::format(text::kCouldNotCheckBecause, why)));
        }
      } else {
        OfferUpdate(*PlatformEntry(*manifest), current);
        return;
      }
    }
    Q_EMIT finished();
  });
}

void Updater::OfferUpdate(const json::Value& entry, const std::string& current) {
  // Done before the question, so the person is never asked about packages that would then be
  // refused.
  Result<std::vector<TrustedPackage>> packages = TrustPackages(entry, cloud_);
  if (!packages.ok()) {
    log::Printf("tray: update: refused: {}; opening the download page",
                packages.status().message());
    hooks_.alert(text::kSoftwareUpdate,
                 Q(fmt::format(text::kUpdateRefused, packages.status().message())));
    hooks_.open_url(QUrl(Q(cloud_.DownloadPageUrl())));
    Q_EMIT finished();
    return;
  }
  // Refers into `packages`, so it may be used only until the list is moved into the Run below.
  const std::string& version = packages->front().version;
  bool wanted = hooks_.ask(Q(fmt::format(text::kUpdateOfferTitle, version)),
                           Q(fmt::format(text::kUpdateOfferMessage, current)));
  if (!wanted) {
    Q_EMIT finished();
    return;
  }
  hooks_.set_title(text::kDownloadingUpdate);
  auto run = std::make_shared<Run>();
  run->packages = std::move(*packages);
  run->dir = hooks_.downloads_dir();
  // A folder that cannot be created shows up later, when the temporary file fails to open and the
  // download is reported as failed.
  MakeDirs(run->dir.toStdString()).IgnoreError();
  DownloadNext(std::move(run));
}

void Updater::DownloadNext(std::shared_ptr<Run> run) {
  // The number of saved files is the index of the next package: 0 at the start, 1 after the first
  // is saved. The list must hold more packages than are saved.
  const TrustedPackage& package = run->packages[size_t(run->saved.size())];
  // Placed in the destination folder, so the final rename stays on one file system and no partial
  // file ever bears the package's name.
  auto* file = new QTemporaryFile(run->dir + "/.plovex-print-agent-XXXXXX.part", this);
  QNetworkReply* reply = Get(Q(package.url), this);
  auto too_large = std::make_shared<bool>(false);
  bool opened = file->open();
  connect(reply, &QNetworkReply::readyRead, this, [reply, file, too_large] {
    QByteArray chunk = reply->readAll();
    // Checked before writing, so the file never grows past the limit. The abort leads to the
    // finished handler, where the failure branch cleans up.
    if (file->size() + chunk.size() > kMaxPackageBytes) {
      *too_large = true;
      reply->abort();
      return;
    }
    file->write(chunk);
  });
  const QString destination = run->dir + "/" + Q(package.file_name);
  connect(
      reply, &QNetworkReply::finished, this,
      [this, reply, file, too_large, opened, run, destination, expected = package.sha256] {
        reply->deleteLater();
        QVariant status_attr = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
        int status = status_attr.isValid() ? status_attr.toInt() : 0;
        // Also the place where a temporary file that did not open is reported, once the request
        // has ended.
        if (!opened || reply->error() != QNetworkReply::NoError || status != 200 || *too_large) {
          PackageDone(file, run, destination, text::kDownloadFailed);
          return;
        }
        // Takes the rest of the body that no readyRead delivered. Write results are not examined
        // here; missing bytes surface as a digest mismatch.
        file->write(reply->readAll());
        // The digest reads the file by name, so bytes still in Qt's buffer have to reach it first.
        file->flush();
        // Digest and move away from the main thread; the file is not touched here
        // meanwhile.
        auto* watcher = new QFutureWatcher<QString>(this);
        connect(watcher, &QFutureWatcher<QString>::finished, this,
                [this, watcher, file, run, destination] {
                  watcher->deleteLater();
                  PackageDone(file, run, destination, watcher->result());
                });
        // Runs on a pool thread and so touches no hooks or members; the text it returns, empty for
        // success, is handled back on the main thread.
        watcher->setFuture(QtConcurrent::run([file, expected, destination] {
          auto digest = Sha256FileHex(file->fileName().toStdString());
          if (!digest.ok() || *digest != expected) return QString(text::kChecksumMismatch);
          // An earlier file of this name goes only after the digest matched, so a bad download
          // leaves it in place. It has to go because Qt's rename does not overwrite.
          QFile::remove(destination);
          if (!file->rename(destination)) return QString(text::kSaveFailed);
          // The object follows the file to its new name, so without this its deletion in
          // PackageDone would remove the finished package.
          file->setAutoRemove(false);
          return QString();
        }));
      });
}

// Ends one package, whether it succeeded or not; an empty `message` means success.
void Updater::PackageDone(QTemporaryFile* file, std::shared_ptr<Run> run,
                          const QString& destination, const QString& message) {
  delete file;  // removes the temporary file unless it became the package
  const std::string& version = run->packages.front().version;
  if (!message.isEmpty()) {
    // Nothing of a partial update stays behind: a package alone is of no use.
    for (const QString& saved : run->saved) QFile::remove(saved);
    log::Printf("tray: update: {} failed: {}", destination.toStdString(), message.toStdString());
    // Replaces the downloading title, so the menu offers the update again.
    hooks_.set_title(Q(fmt::format(text::kUpdateAvailable, version)));
    hooks_.alert(text::kSoftwareUpdate, message);
    Q_EMIT finished();
    return;
  }
  log::Printf("tray: update: verified package saved to {}", destination.toStdString());
  run->saved << destination;
  // With two packages, 1 < 2 starts the second download after the first is saved; then 2 < 2 is
  // false and both paths go to the installer together, in list order.
  if (size_t(run->saved.size()) < run->packages.size()) {
    DownloadNext(std::move(run));
    return;
  }
  hooks_.set_title(Q(fmt::format(text::kUpdateAvailable, version)));
  hooks_.install(Q(version), run->saved);
  Q_EMIT finished();
}

}  // namespace plovex::menubar
