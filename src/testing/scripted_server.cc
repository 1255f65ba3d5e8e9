/*
 * Plays an HTTP server whose answers are written by a test's callback. One background thread
 * accepts a connection, reads a single request, records it under the lock, runs the script and
 * closes the socket, so connections are served strictly in turn. Its waits last at most 100 ms at
 * a time, which lets it notice the stopping flag that the destructor raises before joining.
 */
#include "testing/scripted_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace plovex::testing {
namespace {

// Reads one request head and its Content-Length body; false on EOF, error or stop.
bool ReadRequest(int fd, const std::atomic<bool>& stopping, ScriptedServer::Request* req) {
  std::string data;
  char buf[65536];
  size_t head_end = std::string::npos;
  size_t want = 0;
  for (;;) {
    if (head_end == std::string::npos) {
      head_end = data.find("\r\n\r\n");
      if (head_end != std::string::npos) {
        req->head = data.substr(0, head_end);
        std::string lower = req->head;
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // The leading line break ties the match to the start of a header line; with its 2
        // characters the pattern is 17 long, hence the offset to the value. A missing header means
        // no body.
        size_t at = lower.find("\r\ncontent-length:");
        want = at == std::string::npos ? 0 : std::strtoul(lower.c_str() + at + 17, nullptr, 10);
      }
    }
    // The 4 is the blank line's "\r\n\r\n". With head_end at 40 and a length of 5, 49 bytes must
    // have arrived; bytes beyond those are ignored.
    if (head_end != std::string::npos && data.size() >= head_end + 4 + want) {
      req->body = data.substr(head_end + 4, want);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int r = poll(&p, 1, 100);
    if (stopping) return false;
    if (r <= 0) continue;
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    data.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

ScriptedServer::ScriptedServer(Script script) : script_(std::move(script)) {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The port in addr is still 0, so the system picks a free one, which getsockname reads back
  // below.
  if (listen_fd_ < 0 || bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      listen(listen_fd_, 64) != 0) {
    std::abort();
  }
  socklen_t len = sizeof addr;
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

ScriptedServer::~ScriptedServer() {
  // The listening socket is closed only after the join, because the thread polls it until then.
  stopping_ = true;
  thread_.join();
  close(listen_fd_);
}

std::vector<ScriptedServer::Request> ScriptedServer::Requests() {
  std::lock_guard lock(mu_);
  return requests_;
}

void ScriptedServer::Write(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a vanished peer
    // into an error return instead of a SIGPIPE that would end the test program.
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

std::string ScriptedServer::Answer(int status, std::string_view reason, std::string_view body,
                                   std::string_view extra_headers) {
  return "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n" + std::string(extra_headers) + "\r\n" + std::string(body);
}

void ScriptedServer::Run() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Request req;
    if (ReadRequest(fd, stopping_, &req)) {
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req);
      }
      // Called without the lock, so a slow script does not block Requests(), which already
      // includes this request.
      script_(fd, req, stopping_);
    }
    close(fd);
  }
}

}  // namespace plovex::testing
