// The HTTP request head and body framing of the agent's HTTP server: the input is
// written as it is onto a fresh loopback connection to a running HttpServer (its own
// session code: header and body limits, chunked and Content-Length framing, keep-alive
// with several requests in one input), then the write side is shut and the answer
// read until the server closes. Requests whose path starts with "/w" are completed on
// the worker pool, the others on the I/O thread.

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "fuzz/fuzz_check.h"
#include "http/handler.h"
#include "http/message.h"
#include "http/server.h"

namespace {

using plovex::http::Exec;
using plovex::http::Next;
using plovex::http::Request;
using plovex::http::Response;

void Answer(Request& req, Response& res) {
  std::string text = req.method + " " + req.path + " q=" + req.QueryValue("q") +
                     " body=" + std::to_string(req.body.size()) +
                     (req.body_too_large ? " too large" : "");
  res.SetText(200, text);
}

struct Running {
  plovex::http::HttpServer server;
  std::thread serving;
  int port = 0;

  Running()
      : server(
            [](Request& req, Response&) {
              Exec exec = req.path.rfind("/w", 0) == 0 ? Exec::kWorker : Exec::kInline;
              return Next{Answer, exec};
            },
            Options()) {
    FUZZ_CHECK(server.Listen("127.0.0.1:0").ok());
    port = server.port();
    serving = std::thread([this] { (void)server.Serve(); });
  }
  ~Running() {
    (void)server.Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(1));
    serving.join();
  }

  static plovex::http::ServerOptions Options() {
    plovex::http::ServerOptions options;
    options.header_timeout = std::chrono::seconds(2);
    options.body_limit = 4096;
    options.header_limit = 8192;
    options.worker_threads = 2;
    return options;
  }
};

Running& Server() {
  static Running* running = new Running();  // never destroyed: libFuzzer exits with _exit
  return *running;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int port = Server().port;
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  FUZZ_CHECK(fd >= 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each connection ends in TIME_WAIT on our side (we close first), so at a thousand
  // inputs a second one source address runs out of ports within a minute: the source
  // address walks through 127.1.0.0/16 instead.
  static uint32_t next_source = 0;
  sockaddr_in source{};
  source.sin_family = AF_INET;
  source.sin_addr.s_addr = htonl(0x7f010000u | (1 + next_source++ % 65000));
  FUZZ_CHECK(bind(fd, reinterpret_cast<sockaddr*>(&source), sizeof source) == 0);
  FUZZ_CHECK(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
  // The server may answer and close before it has read everything (a malformed head,
  // a body over the limit): a failed write is part of the game.
  size_t sent = 0;
  while (sent < size) {
    ssize_t n = send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  // Read until the server closes; the header time-out bounds a server that waits.
  timeval limit{5, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      // A server that neither answers nor closes within the header time-out is a bug.
      FUZZ_CHECK(n == 0 || errno != EAGAIN);
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  if (!answer.empty()) FUZZ_CHECK(answer.rfind("HTTP/1.", 0) == 0);
  return 0;
}
