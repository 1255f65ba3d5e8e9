#pragma once
// Test helpers: a temporary directory and a fake service control tool.
//
// FakeControlTool writes an executable script "<dir>/bin/<name>" that appends its
// arguments to a call log and answers according to the verb (its first argument
// that does not start with "-"): the output and exit status set with Answer(),
// or nothing and 0. ScopedPath puts a directory first on PATH for its lifetime.

#include <string>
#include <vector>

namespace plovex::platform {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

class FakeControlTool {
 public:
  FakeControlTool(const std::string& dir, const std::string& name);

  void Answer(const std::string& verb, const std::string& output, int exit_code) const;
  // Every call so far, each as its argument list.
  std::vector<std::vector<std::string>> Calls() const;
  const std::string& bin_dir() const { return bin_dir_; }

 private:
  std::string state_dir_;
  std::string bin_dir_;
};

class ScopedPath {
 public:
  explicit ScopedPath(const std::string& first);
  ~ScopedPath();

 private:
  std::string old_;
};

// Reads a whole file (empty when missing).
std::string ReadAll(const std::string& path);

}  // namespace plovex::platform
