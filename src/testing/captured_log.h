#pragma once
// Test support: the process-wide log (common/log.h) written to a file for the life of
// the object, so that a test can read what was logged. One at a time per process.

#include <string>

namespace plovex::testing {

class CapturedLog {
 public:
  // Appends to `path`, created when missing.
  explicit CapturedLog(const std::string& path);
  ~CapturedLog();  // the log goes back to standard error
  CapturedLog(const CapturedLog&) = delete;
  CapturedLog& operator=(const CapturedLog&) = delete;

  // Everything logged so far.
  std::string Text() const;

 private:
  const std::string path_;
  int fd_ = -1;
};

}  // namespace plovex::testing
