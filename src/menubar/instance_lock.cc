/*
 * Opens or creates the lock file, locks its descriptor and hands that descriptor to the returned
 * object, where -1 means nothing is held. Closing the descriptor gives up the lock; the file
 * itself stays on disk.
 */
#include "menubar/instance_lock.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "common/file_util.h"

namespace plovex::menubar {

Result<InstanceLock> InstanceLock::Acquire(const std::string& directory) {
  std::string path = directory + "/plovex-print-agent.lock";
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return ErrnoStatus("open", path, errno);
  int rc;
  do {
    // A signal can interrupt the call, so EINTR means try again, not failure.
    rc = flock(fd, LOCK_EX | LOCK_NB);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    // close may overwrite errno, so the value is kept first.
    int err = errno;
    close(fd);
    if (err == EWOULDBLOCK) {
      return Status::Error("another instance is running", Code::kAlreadyExists);
    }
    return ErrnoStatus("lock", path, err);
  }
  return InstanceLock(fd);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) close(fd_);
}

}  // namespace plovex::menubar
