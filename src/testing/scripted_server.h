#pragma once
// Test support: an HTTP peer on 127.0.0.1 that misbehaves on purpose. A background
// thread accepts connections one after another; for each request it reads the head
// and the Content-Length body, records them, and hands the socket to the test's
// script, which writes whatever bytes it likes (slowly, too many, cut short...).
// After the script the connection is closed. Stopped and joined by the destructor
// (a running script should watch `stopping`).
//
// Thread safety: the accessors may be called from any thread.

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace plovex::testing {

class ScriptedServer {
 public:
  struct Request {
    std::string head;  // request line and header fields
    std::string body;
  };
  // Writes the answer on `fd`. `stopping` turns true when the server is destroyed.
  using Script = std::function<void(int fd, const Request& req, const std::atomic<bool>& stopping)>;

  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Request> Requests();

  // Writes all of `bytes` (ignoring errors: the peer may have gone).
  static void Write(int fd, std::string_view bytes);
  // A whole answer with Content-Length and "Connection: close" (the connection ends
  // after each script, so a client must not send a second request on it).
  static std::string Answer(int status, std::string_view reason, std::string_view body,
                            std::string_view extra_headers = "");

 private:
  void Run();

  Script script_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace plovex::testing
