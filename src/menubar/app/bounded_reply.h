#pragma once
// How much of an answer the application takes in.
//
// BoundReply aborts `reply` once more than `max_bytes` of its body have come; the
// reply then ends with QNetworkReply::OperationCanceledError, as it does at a transfer
// time-out, and ReplyCutOff tells the two apart.
//
// Thread safety: the reply's thread (the main thread).

#include <QNetworkReply>
#include <QVariant>

namespace plovex::menubar {

inline constexpr char kReplyCutOffProperty[] = "plovexCutOff";

inline void BoundReply(QNetworkReply* reply, qint64 max_bytes) {
  QObject::connect(reply, &QNetworkReply::downloadProgress, reply,
                   [reply, max_bytes](qint64 received, qint64) {
                     if (received <= max_bytes) return;
                     reply->setProperty(kReplyCutOffProperty, true);
                     reply->abort();
                   });
}

inline bool ReplyCutOff(const QNetworkReply* reply) {
  return reply->property(kReplyCutOffProperty).toBool();
}

}  // namespace plovex::menubar
