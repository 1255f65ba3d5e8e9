#include "lan/service.h"

#include "common/log.h"

namespace plovex::lan {
namespace {

constexpr auto kTlsStopTimeout = std::chrono::seconds(5);

}  // namespace

LanService::LanService(config::ConfigStore* store, std::string config_path,
                       std::function<http::Handler()> https_handler)
    : store_(store),
      config_path_(std::move(config_path)),
      https_handler_(std::move(https_handler)) {}

LanService::~LanService() {
  StopHttps();
  tls_threads_->Wait();
}

bool LanService::SharingOn() const { return store_ && store_->LanShareEnabled(); }

Result<LANCertificate> LanService::Certificate() {
  if (config_path_.empty()) return Status::Error("no config path for LAN certificate");
  auto cert = LoadOrCreateLanCertificate(config_path_, addresses_.Get());
  if (cert.ok()) {
    MutexLock lock(&ca_mu_);
    ca_pem_ = cert->cert_pem;
  }
  return cert;
}

std::string LanService::CaPem() const {
  MutexLock lock(&ca_mu_);
  return ca_pem_;
}

Status LanService::StartHttps() {
  // The certificate is loaded (and maybe renewed) before the running test; a running
  // listener keeps the certificate it started with.
  auto cert = Certificate();
  if (!cert.ok()) return cert.status();
  return StartHttps(*cert);
}

Status LanService::StartHttps(const LANCertificate& cert) {
  MutexLock lock(&tls_mu_);
  if (tls_server_) return Status::OK();
  auto listener = TlsListener::Start(kLanHttpsAddress, https_handler_(),
                                     http::TlsIdentity{cert.cert_pem, cert.key_pem}, tls_threads_);
  if (!listener.ok()) return listener.status();
  tls_server_ = std::move(*listener);
  log::Printf(log::kNeverLimited,
              "LAN sharing on https://0.0.0.0:{} (other devices use this address)", kLanHttpsPort);
  return Status::OK();
}

void LanService::StopHttps() {
  std::shared_ptr<TlsListener> listener;
  {
    MutexLock lock(&tls_mu_);
    listener = std::move(tls_server_);
    tls_server_.reset();
  }
  if (listener) listener->Stop(std::chrono::steady_clock::now() + kTlsStopTimeout).IgnoreError();
}

Status LanService::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::shared_ptr<TlsListener> listener;
  {
    MutexLock lock(&tls_mu_);
    listener = tls_server_;
  }
  return listener ? listener->Stop(deadline) : Status::OK();
}

Status LanService::SetSharing(bool enabled) {
  if (!store_) return Status::Error("config is unavailable");
  // The certificate is made ready before the lock: its files and keys are slow work.
  Result<LANCertificate> cert = Status::Error("unused");
  if (enabled) {
    cert = Certificate();
    if (!cert.ok()) return cert.status();
  }
  // Store and switch as one step, so that the listener ends in the state stored
  // last when two requests meet.
  MutexLock lock(&settings_mu_);
  if (Status st = store_->SetLanShareEnabled(enabled); !st.ok()) return st;
  if (!enabled) {
    StopHttps();
    return Status::OK();
  }
  return StartHttps(*cert);
}

}  // namespace plovex::lan
