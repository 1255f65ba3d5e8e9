// LAN sharing: POST /v1/settings, GET /v1/ca.crt and the HTTPS listener.

#include "agent/health.h"
#include "agent/net_util.h"
#include "agent/respond.h"
#include "agent/server.h"
#include "common/log.h"
#include "lan/certificate.h"

namespace plovex::agent {
namespace {

constexpr char kLanHttpsAddress[] = "0.0.0.0:9443";
constexpr auto kTlsStopTimeout = std::chrono::seconds(5);

}  // namespace

std::string Server::configPath() const {
  MutexLock lock(&configMu_);
  return config_.ConfigPath;
}

Result<lan::LANCertificate> Server::lanCertificate() {
  std::string path = configPath();
  if (path.empty()) return Status::Error("no config path for LAN certificate");
  auto cert = lan::loadOrCreateLANCertificate(path, lanAddresses_.Get());
  if (cert.ok()) {
    MutexLock lock(&caMu_);
    caPem_ = cert->cert_pem;
  }
  return cert;
}

Status Server::startTLSServer() {
  // The certificate is loaded (and maybe renewed) before the running test; a running
  // listener keeps the certificate it started with.
  auto cert = lanCertificate();
  if (!cert.ok()) return cert.status();
  return startTLSServer(*cert);
}

Status Server::startTLSServer(const lan::LANCertificate& cert) {
  MutexLock lock(&tlsMu_);
  if (tlsServer_) return Status::OK();
  auto listener = TlsListener::Start(kLanHttpsAddress, Handler(),
                                     http::TlsIdentity{cert.cert_pem, cert.key_pem}, tlsThreads_);
  if (!listener.ok()) return listener.status();
  tlsServer_ = std::move(*listener);
  log::Printf("LAN sharing on https://0.0.0.0:{} (other devices use this address)", kLanHttpsPort);
  return Status::OK();
}

void Server::stopTLSServer() {
  std::shared_ptr<TlsListener> listener;
  {
    MutexLock lock(&tlsMu_);
    listener = std::move(tlsServer_);
    tlsServer_.reset();
  }
  if (listener) listener->Stop(std::chrono::steady_clock::now() + kTlsStopTimeout).IgnoreError();
}

void Server::updateSettings(http::Request& req, http::Response& res) {
  if (!IsLocalSameUserPeer(req)) {
    return writeError(res, 403, "settings can only be changed on this computer");
  }
  if (!configStore_) return writeError(res, 503, "config is unavailable");
  auto body = readJSONBody(req);
  bool enabled = false;
  if (!body.ok() || !(body->is_object() || body->is_null()) ||
      !json::GetBool(*body, "lanShareEnabled", &enabled).ok()) {
    return writeError(res, 400, "invalid JSON");
  }
  if (!json::Has(*body, "lanShareEnabled")) {
    return writeError(res, 400, "lanShareEnabled is required");
  }
  // The certificate is made ready before the lock: its files and keys are slow work.
  Result<lan::LANCertificate> cert = Status::Error("unused");
  if (enabled) {
    cert = lanCertificate();
    if (!cert.ok()) return writeError(res, 500, cert.status().message());
  }
  {
    // Store and switch as one step, so that the listener ends in the state stored
    // last when two requests meet.
    MutexLock lock(&settingsMu_);
    if (Status st = configStore_->SetLanShareEnabled(enabled); !st.ok()) {
      return writeError(res, 500, st.message());
    }
    if (enabled) {
      if (Status st = startTLSServer(*cert); !st.ok()) return writeError(res, 500, st.message());
    } else {
      stopTLSServer();
    }
  }
  std::vector<std::string> ips = lanAddresses_.Get();
  json::Value answer = json::Value::object();
  answer["lanHttpURLs"] = ListOrNull(LanHttpURLs(ips, address()));
  answer["lanHttpsURLs"] = ListOrNull(LanHttpsURLs(ips));
  answer["lanShareEnabled"] = enabled;
  writeJSON(res, 200, answer);
}

// Inline: the certificate loaded when sharing was switched on (or renewed since), from
// memory; no file is read and no worker is held.
void Server::lanCA(http::Request&, http::Response& res) {
  if (!lanShareOn()) return writeError(res, 404, "LAN sharing is off");
  std::string pem;
  {
    MutexLock lock(&caMu_);
    pem = caPem_;
  }
  if (pem.empty()) return writeError(res, 503, "LAN certificate is not ready");
  res.status = 200;
  res.headers.Set("Content-Type", "application/x-x509-ca-cert");
  res.headers.Set("Content-Disposition", "attachment; filename=plovex-print-agent.crt");
  res.body = std::move(pem);
}

}  // namespace plovex::agent
