/*
 * Points the log at an append-only descriptor owned by the object and reads the text back by path.
 */
#include "testing/captured_log.h"

#include <fcntl.h>
#include <unistd.h>

#include "common/log.h"
#include "testing/file_io.h"

namespace plovex::testing {

CapturedLog::CapturedLog(const std::string& path)
    : path_(path), fd_(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600)) {
  log::SetStderrForTesting(fd_);
}

CapturedLog::~CapturedLog() {
  // Detached before closing, so the log never holds a closed descriptor.
  log::SetStderrForTesting(-1);
  if (fd_ >= 0) close(fd_);
}

std::string CapturedLog::Text() const { return ReadAll(path_); }

}  // namespace plovex::testing
