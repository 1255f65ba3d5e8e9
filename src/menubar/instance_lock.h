#pragma once
// The single-instance rule: one running copy of the tray application per user.
//
// Acquire takes an exclusive, non-blocking lock (flock) on "plovex-print-agent.lock"
// in `directory` (the user's private runtime directory) and holds it for the life of
// the returned object; the kernel drops it when the process ends, however it ends, so
// a crashed copy never blocks the next one. Two copies started at the same moment
// cannot both win. The descriptor is close-on-exec, so the agent child never holds
// the lock.
//
// Errors: code kAlreadyExists "another instance is running" when a running copy holds
// the lock; otherwise "open <path>: <errno text>" or "lock <path>: <errno text>".
//
// Thread safety: one owner.

#include <string>

#include "common/status.h"

namespace plovex::menubar {

class InstanceLock {
 public:
  static Result<InstanceLock> Acquire(const std::string& directory);

  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;
  ~InstanceLock();

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace plovex::menubar
