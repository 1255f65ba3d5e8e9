#pragma once
// TlsFront: terminates TLS on a loopback port and relays each connection's plain
// bytes to an HTTP server on another loopback port (the development fleet serves
// HTTPS this way). Also makes the self-signed certificate it serves.
//
// Thread safety: Start once; the destructor stops the relay thread and closes every
// connection.

#include <memory>
#include <string>

#include "common/status.h"

namespace plovex::devfleet {

struct Certificate {
  std::string cert_pem;
  std::string key_pem;
};

// A self-signed P-256 certificate for 127.0.0.1, ::1 and "localhost", valid for a
// day from now, or (expired) one that ended yesterday.
Result<Certificate> MakeCertificate(bool expired);

class TlsFront {
 public:
  TlsFront();
  ~TlsFront();
  // Listens on `host`:0 and relays to `host`:`backend_port`.
  Status Start(const Certificate& cert, const std::string& host, int backend_port);
  int port() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace plovex::devfleet
