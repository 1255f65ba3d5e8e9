#include "testing/status_printer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

namespace plovex::testing {
namespace {

using Kind = StatusPrinter::Kind;
using Condition = StatusPrinter::Condition;

// ZPL "~HS": three strings STX ... ETX CR LF. String 1 "aaa,b,c,dddd,eee,f,g,h,iii,j,k,l"
// (b paper out, c paused, f buffer full), string 2 "mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www"
// (o head up, p ribbon out), string 3 "xxxx,y".
std::string Zpl(const char* first, const char* second) {
  return std::string("\x02") + first + "\x03\r\n\x02" + second +
         "\x03\r\n\x02"
         "1234,0\x03\r\n";
}
constexpr char kZplFirst[] = "030,0,0,1245,000,0,0,0,000,0,0,0";
constexpr char kZplSecond[] = "000,0,0,0,0,2,4,0,00000000,1,000";

// ESC/POS DLE EOT answers for n = 1, 2, 4: 0x12 is "nothing to report"; n=1 bit 3
// offline; n=2 bit 2 cover open, bit 5 stopped by paper end; n=4 bits 2-3 paper near
// end, bits 5-6 paper end.
std::string EscPos(uint8_t printer, uint8_t cause, uint8_t paper) {
  return std::string{static_cast<char>(printer), static_cast<char>(cause),
                     static_cast<char>(paper)};
}

struct Row {
  Kind kind;
  Condition condition;
  std::string answer;
};

const std::vector<Row>& Table() {
  static const std::vector<Row> kRows = {
      {Kind::kZpl, Condition::kHealthy, Zpl(kZplFirst, kZplSecond)},
      {Kind::kZpl, Condition::kPaperOut, Zpl("030,1,0,1245,000,0,0,0,000,0,0,0", kZplSecond)},
      {Kind::kZpl, Condition::kPaused, Zpl("030,0,1,1245,000,0,0,0,000,0,0,0", kZplSecond)},
      {Kind::kZpl, Condition::kBufferFull, Zpl("030,0,0,1245,000,1,0,0,000,0,0,0", kZplSecond)},
      {Kind::kZpl, Condition::kHeadOpen, Zpl(kZplFirst, "000,0,1,0,0,2,4,0,00000000,1,000")},
      {Kind::kZpl, Condition::kRibbonOut, Zpl(kZplFirst, "000,0,0,1,0,2,4,0,00000000,1,000")},
      {Kind::kEscPos, Condition::kHealthy, EscPos(0x12, 0x12, 0x12)},
      {Kind::kEscPos, Condition::kPaperOut, EscPos(0x1a, 0x32, 0x72)},
      {Kind::kEscPos, Condition::kHeadOpen, EscPos(0x1a, 0x16, 0x12)},
      {Kind::kEscPos, Condition::kPaperNearEnd, EscPos(0x12, 0x12, 0x1e)},
      {Kind::kEscPos, Condition::kOffline, EscPos(0x1a, 0x12, 0x12)},
  };
  return kRows;
}

void Fail(const char* what) {
  std::perror(what);
  abort();
}

}  // namespace

std::string StatusPrinter::StatusAnswer(Kind kind, Condition condition) {
  if (condition == Condition::kSilent) return "";
  if (condition == Condition::kSlow) condition = Condition::kHealthy;
  for (const Row& row : Table()) {
    if (row.kind == kind && row.condition == condition) return row.answer;
  }
  std::fprintf(stderr, "StatusPrinter: no answer for this kind and condition\n");
  abort();
}

StatusPrinter::StatusPrinter(Kind kind, Condition condition) : kind_(kind), condition_(condition) {
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  wake_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (stop_fd_ < 0 || wake_fd_ < 0) Fail("eventfd");
  {
    MutexLock lock(&mu_);
    Listen();
  }
  thread_ = std::thread([this] { Run(); });
}

StatusPrinter::~StatusPrinter() {
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof one) < 0) std::perror("eventfd write");
  thread_.join();
  MutexLock lock(&mu_);
  if (listen_fd_ >= 0) close(listen_fd_);
  close(stop_fd_);
  close(wake_fd_);
}

void StatusPrinter::Listen() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  socklen_t len = sizeof addr;
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0 || listen(fd, 64) != 0) {
    Fail("StatusPrinter listen");
  }
  port_ = ntohs(addr.sin_port);
  listen_fd_ = fd;
}

void StatusPrinter::SetCondition(Condition condition) {
  MutexLock lock(&mu_);
  condition_ = condition;
}

void StatusPrinter::SetConditionAfterJob(Condition condition) {
  MutexLock lock(&mu_);
  after_job_ = condition;
}

void StatusPrinter::SetSlowAnswer(std::chrono::milliseconds delay) {
  MutexLock lock(&mu_);
  slow_answer_ = delay;
}

void StatusPrinter::SetRefusing(bool refusing) {
  {
    MutexLock lock(&mu_);
    if (refusing == (listen_fd_ < 0)) return;
    if (refusing) {
      close(listen_fd_);
      listen_fd_ = -1;
    } else {
      Listen();
    }
  }
  uint64_t one = 1;
  if (write(wake_fd_, &one, sizeof one) < 0) std::perror("eventfd write");
}

int StatusPrinter::QueryConnections() {
  MutexLock lock(&mu_);
  return query_connections_;
}

std::vector<std::string> StatusPrinter::Printed() {
  MutexLock lock(&mu_);
  return printed_;
}

bool StatusPrinter::WaitForPrinted(size_t n, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  MutexLock lock(&mu_);
  while (printed_.size() < n) {
    if (!printed_cv_.WaitUntil(&mu_, deadline)) return printed_.size() >= n;
  }
  return true;
}

void StatusPrinter::Run() {
  for (;;) {
    int listen_fd = -1;
    {
      MutexLock lock(&mu_);
      listen_fd = listen_fd_;
    }
    pollfd fds[3] = {{stop_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}, {listen_fd, POLLIN, 0}};
    if (poll(fds, listen_fd >= 0 ? 3 : 2, -1) < 0) continue;
    if (fds[0].revents) return;
    if (fds[1].revents) {
      uint64_t ignored;
      if (read(wake_fd_, &ignored, sizeof ignored) < 0) continue;
      continue;  // the listener changed: poll the new one
    }
    // The listener may have been closed meanwhile; accepting on it then fails.
    MutexLock lock(&mu_);
    if (listen_fd_ != listen_fd) continue;
    const int conn = accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
    mu_.Unlock();
    if (conn >= 0) Serve(conn);
    mu_.Lock();
  }
}

std::string StatusPrinter::QueryScanner::Feed(std::string_view bytes, Condition condition) {
  data_.append(bytes);
  std::string answer;
  auto is = [&](Kind kind) { return !kind_ || *kind_ == kind; };
  while (scanned_ < data_.size()) {
    const size_t left = data_.size() - scanned_;
    if (is(Kind::kZpl) && data_.compare(scanned_, 3, "~HS") == 0) {
      answer += StatusAnswer(Kind::kZpl, condition);
      scanned_ += 3;
      heard_ = true;
    } else if (is(Kind::kEscPos) && left >= 3 && data_[scanned_] == 0x10 &&
               data_[scanned_ + 1] == 0x04 && data_[scanned_ + 2] >= 1 &&
               data_[scanned_ + 2] <= 4) {
      const std::string full = StatusAnswer(Kind::kEscPos, condition);
      const int n = data_[scanned_ + 2];
      if (!full.empty() && n != 3) answer += full[n == 4 ? 2 : n - 1];
      scanned_ += 3;
      heard_ = true;
    } else if (left < 3 && (data_[scanned_] == '~' || data_[scanned_] == 0x10)) {
      break;  // perhaps the start of a query: wait for the rest
    } else {
      job_ += data_[scanned_++];
    }
  }
  return answer;
}

void StatusPrinter::Serve(int conn) {
  QueryScanner scanner(kind_);
  bool counted = false;
  char buf[65536];
  for (;;) {
    pollfd fds[2] = {{conn, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    const ssize_t n = read(conn, buf, sizeof buf);
    if (n <= 0) break;
    Condition condition;
    std::chrono::milliseconds delay{0};
    {
      MutexLock lock(&mu_);
      condition = condition_;
      if (condition_ == Condition::kSlow) delay = slow_answer_;
    }
    // Each whole query is answered as it arrives.
    const std::string answer =
        scanner.Feed(std::string_view(buf, static_cast<size_t>(n)), condition);
    if (scanner.heard() && !counted) {
      counted = true;  // counted before any answer goes out
      MutexLock lock(&mu_);
      ++query_connections_;
    }
    if (answer.empty()) continue;
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    if (write(conn, answer.data(), answer.size()) < 0) break;
  }
  close(conn);
  std::string job = scanner.rest();
  if (job.empty()) return;
  MutexLock lock(&mu_);
  printed_.push_back(std::move(job));
  if (after_job_) condition_ = *std::exchange(after_job_, std::nullopt);
  printed_cv_.SignalAll();
}

}  // namespace plovex::testing
