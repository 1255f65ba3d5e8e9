#pragma once
// Test support: a program of another user account of this computer holding an
// address: a child process that becomes the user "nobody" (kUid) before it listens
// on `host`:`port` (an IPv4 or IPv6 literal of this network namespace) and answers
// every connection with kAnswer, until the object is destroyed (the child is killed).
// Needs root; ok() tells whether the child listens.
//
// Thread safety: one owner.

#include <sys/types.h>

#include <cstdint>
#include <string>

namespace plovex::testing {

class ForeignListener {
 public:
  static constexpr uint32_t kUid = 65534;
  static constexpr char kAnswer[] =
      "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 13\r\n"
      "Connection: close\r\n\r\nnot the agent";

  ForeignListener(const std::string& host, int port);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace plovex::testing
