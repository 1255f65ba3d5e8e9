#include "testing/foreign_listener.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "testing/socket_address.h"

namespace plovex::testing {
namespace {

// The child's work, as `nobody`: listen, say so on `ready`, answer until killed.
[[noreturn]] void Serve(const SocketAddress& addr, int ready) {
  if (setgid(ForeignListener::kUid) != 0 || setuid(ForeignListener::kUid) != 0) _exit(2);
  if (!addr.parsed) _exit(3);
  const bool v6 = addr.family() == AF_INET6;
  int fd = socket(addr.family(), SOCK_STREAM, 0);
  int one = 1;
  if (v6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
  if (fd < 0 || bind(fd, addr.get(), addr.size) != 0 || listen(fd, 16) != 0) _exit(4);
  if (write(ready, "r", 1) != 1) _exit(5);
  close(ready);
  for (;;) {
    int c = accept(fd, nullptr, nullptr);
    if (c < 0) continue;
    ssize_t ignored = write(c, ForeignListener::kAnswer, sizeof ForeignListener::kAnswer - 1);
    (void)ignored;
    close(c);
  }
}

}  // namespace

ForeignListener::ForeignListener(const std::string& host, int port) {
  const SocketAddress addr = SocketAddressOf(host, port);
  int ready[2];
  if (pipe(ready) != 0) return;
  pid_ = fork();
  if (pid_ == 0) {
    close(ready[0]);
    Serve(addr, ready[1]);
  }
  close(ready[1]);
  char c = 0;
  ok_ = pid_ > 0 && read(ready[0], &c, 1) == 1;
  close(ready[0]);
}

ForeignListener::~ForeignListener() {
  if (pid_ <= 0) return;
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
}

}  // namespace plovex::testing
