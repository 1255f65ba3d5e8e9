#pragma once
// Test support: a TCP listener on 127.0.0.1 (port chosen by the system) standing in
// for a network printer. A background thread accepts connections one after another
// and, in kRead mode, reads each to its end; in kHold mode it accepts and never
// reads (a printer that stalls); in kClose mode it closes each at once (a service
// that is running but answers nothing). Stopped and joined by the destructor.
//
// In kRead mode it answers the label and receipt printers' status queries ("~HS",
// DLE EOT) as a ready printer (StatusPrinter's table) on a connection that carries
// nothing else; such connections count only in Queries().
//
// Thread safety: the accessors may be called from any thread.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plovex::testing {

class PeerNamespace;

class TcpSink {
 public:
  enum class Mode { kRead, kHold, kClose };
  explicit TcpSink(Mode mode = Mode::kRead);
  // A printer on another host: listens on `peer.peer_ip()` inside the peer's network
  // namespace (the socket is made there; accepting runs on this process's thread).
  // Jobs from outside this computer may print to it, as they may not to loopback.
  TcpSink(const PeerNamespace& peer, Mode mode = Mode::kRead);
  ~TcpSink();
  TcpSink(const TcpSink&) = delete;
  TcpSink& operator=(const TcpSink&) = delete;

  int port() const { return port_; }
  std::string address() const { return host_ + ":" + std::to_string(port_); }

  // Bytes of every connection that has ended, in order of acceptance.
  std::vector<std::string> Received();
  int Accepted();
  int Queries();
  // Waits until `n` connections have ended (true) or `timeout` passed (false).
  bool WaitForConnections(size_t n, std::chrono::milliseconds timeout);

 private:
  void Run();

  void Start();

  const Mode mode_;
  std::string host_ = "127.0.0.1";
  int listen_fd_ = -1;
  int stop_fd_ = -1;
  int port_ = 0;
  std::thread thread_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> received_;
  int accepted_ = 0;
  int queries_ = 0;
  std::vector<int> held_;
};

// A port on 127.0.0.1 with nothing listening (bound, then released).
int UnusedPort();

}  // namespace plovex::testing
