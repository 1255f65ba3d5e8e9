#pragma once
// A small blocking HTTP/1.1 client for tests: raw bytes in, parsed response out.

#include <chrono>
#include <map>
#include <optional>
#include <string>

namespace plovex::testing {

struct HttpReply {
  int status = 0;
  std::string status_line;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  std::string Header(const std::string& lower_name) const;
};

// One connection to host:port (IPv4 or IPv6 literal).
class HttpConnection {
 public:
  HttpConnection(const std::string& host, int port);
  ~HttpConnection();
  bool connected() const { return fd_ >= 0; }
  bool Send(const std::string& bytes);
  // Reads one response (Content-Length, or until close). nullopt on error/time-out.
  std::optional<HttpReply> Read(std::chrono::milliseconds timeout = std::chrono::seconds(10),
                                bool head = false);
  // True when the peer closed the connection (EOF) within `timeout`.
  bool WaitClosed(std::chrono::milliseconds timeout);
  void Close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

// One request on a fresh connection. `headers` are "Name: value\r\n" lines.
std::optional<HttpReply> Request(int port, const std::string& method, const std::string& target,
                                 const std::string& headers = "", const std::string& body = "",
                                 const std::string& host = "127.0.0.1");

}  // namespace plovex::testing
