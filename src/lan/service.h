#pragma once
// LanService: sharing the agent on the local network: the switch stored in the
// configuration store, the HTTPS listener on 0.0.0.0:9443 with the LAN certificate,
// and the computer's LAN addresses.
//
// - SetSharing stores the switch and starts or stops the listener as one step, so
//   the listener ends in the state stored last when two calls meet. Errors: the
//   store's save error, or the listener's start error (certificate, bind).
// - StartHttps loads (or renews) the certificate, then starts the listener unless it
//   runs; a running listener keeps the certificate it started with. StopHttps stops
//   it gracefully within 5 s.
// - Certificate: the LAN certificate next to the configuration file (made when
//   missing), for the LAN's devices to trust. Every certificate loaded is kept as
//   the PEM text CaPem answers from memory. Certificate work (files, key parsing,
//   generation) is never done holding settings_mu_ or tls_mu_.
//
// Ownership: the configuration store (may be null: sharing stays off) is borrowed and
// must outlive the service. `https_handler` makes the request chain of each HTTPS
// listener started. The destructor stops the listener and waits for the serving
// threads of every listener started, whose handlers use the agent's services.
// Thread safety: every method may be called from any thread. Lock order: settings_mu_
// before tls_mu_.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/ports.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "config/config_store.h"
#include "http/handler.h"
#include "lan/certificate.h"
#include "lan/lan_addresses.h"
#include "lan/tls_listener.h"

namespace plovex::lan {

// The HTTPS listener's address (port kLanHttpsPort).
inline constexpr char kLanHttpsAddress[] = "0.0.0.0:9443";

class LanService {
 public:
  LanService(config::ConfigStore* store, std::string config_path,
             std::function<http::Handler()> https_handler);
  ~LanService();
  LanService(const LanService&) = delete;
  LanService& operator=(const LanService&) = delete;

  // True when sharing is switched on in the store.
  bool SharingOn() const;
  // The current LAN IPv4 addresses (cached, see LanAddressCache).
  std::vector<std::string> Addresses() { return addresses_.Get(); }

  Status SetSharing(bool enabled) LOCKS_EXCLUDED(settings_mu_, tls_mu_);
  Status StartHttps() LOCKS_EXCLUDED(tls_mu_);
  void StopHttps() LOCKS_EXCLUDED(tls_mu_);
  // Stops the listener by `deadline` (the agent's shutdown); its error.
  Status Shutdown(std::chrono::steady_clock::time_point deadline) LOCKS_EXCLUDED(tls_mu_);

  Result<LANCertificate> Certificate() LOCKS_EXCLUDED(ca_mu_);
  // The certificate loaded last, from memory; empty before any was loaded.
  std::string CaPem() const LOCKS_EXCLUDED(ca_mu_);

 private:
  Status StartHttps(const LANCertificate& cert) LOCKS_EXCLUDED(tls_mu_);

  config::ConfigStore* const store_;
  const std::string config_path_;
  const std::function<http::Handler()> https_handler_;

  // Re-enumerated only after the kernel reports a change.
  LanAddressCache addresses_;

  // Serialises SetSharing's store-and-switch.
  Mutex settings_mu_ ACQUIRED_BEFORE(tls_mu_);
  Mutex tls_mu_;
  mutable Mutex ca_mu_;
  std::string ca_pem_ GUARDED_BY(ca_mu_);
  std::shared_ptr<TlsListener> tls_server_ GUARDED_BY(tls_mu_);  // absent when not running
  // Serving threads of every HTTPS listener started; the destructor waits for them.
  const std::shared_ptr<ServingThreads> tls_threads_ = std::make_shared<ServingThreads>();
};

}  // namespace plovex::lan
