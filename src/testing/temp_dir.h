#pragma once
// Test support: a private temporary directory, removed with its contents on
// destruction. Thread safety: not thread-safe; one owner.

#include <string>

namespace plovex::testing {

class TempDir {
 public:
  // Creates "<base>/<prefix>XXXXXX" (mode 0700); base defaults to $TMPDIR or /tmp.
  // Aborts the test program when the directory cannot be made.
  explicit TempDir(const std::string& prefix = "plovex-test-", const std::string& base = "");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string Sub(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

}  // namespace plovex::testing
