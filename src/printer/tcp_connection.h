#pragma once
// TcpConnection: one connection to a network printer, dialled, written and read on a
// private io_context on the calling thread. Used by the raw TCP road (PrintTCP) and by
// the printers' status queries (tcp_status.h).
//
// Every wait races its deadline and the context given at construction: whichever
// ends first ends the pending operation (an operation that succeeded meanwhile stands:
// a write that went out whole is never reported failed). Errors, in the Go style the
// job records show:
//   - Dial: an address refused by the target rules (CheckTcpTarget, code
//     kInvalidArgument); "dial tcp A: connect: connection refused" (or another socket
//     error) and "dial tcp A: i/o timeout", both with code kUnavailable: the printer
//     could not be reached, nothing was sent; "dial tcp A: context canceled" (the
//     context's code);
//   - Write: "write tcp L->R: i/o timeout" (kDeadlineExceeded), "write tcp L->R:
//     connection reset by peer", "write tcp L->R: context canceled". A failed write
//     resets the connection, so no rest of the payload trickles out later;
//   - Read: "read tcp L->R: i/o timeout" (kDeadlineExceeded), "read tcp L->R: EOF"
//     (kNotFound: the printer closed the connection), the context's error.
//
// Thread safety: one thread uses a connection; the context may be cancelled from any
// thread. Blocks the calling thread (a worker thread, never an I/O thread).

#include <chrono>
#include <cstddef>
#include <memory>
#include <string_view>

#include "common/context.h"
#include "common/status.h"
#include "printer/tcp.h"
#include "printer/tcp_target.h"

namespace plovex::printer {

class TcpConnection {
 public:
  using Clock = std::chrono::steady_clock;

  explicit TcpConnection(const Context& ctx);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  // Connects to the first of `destination.addresses` that the target rules allow and
  // that answers before `deadline`; the rules are applied to each address as it is
  // dialled, with this computer's addresses as they are now. The first failure is
  // reported.
  Status Dial(const TcpDestination& destination, const TcpGuard& guard, Clock::time_point deadline);
  Status Write(std::string_view bytes, Clock::time_point deadline);
  // Reads what has arrived (at least one byte) into `buffer`, before `deadline`.
  Result<size_t> ReadSome(char* buffer, size_t size, Clock::time_point deadline);

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace plovex::printer
