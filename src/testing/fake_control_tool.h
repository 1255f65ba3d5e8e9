#pragma once
// Test support: a fake service control tool (launchctl, systemctl).
//
// FakeControlTool writes an executable script "<dir>/bin/<name>" that appends its
// arguments to a call log and answers according to the verb (its first argument
// that does not start with "-"): the output and exit status set with Answer(),
// or nothing and 0.
// ScopedPathPrefix (testing/scoped_env.h) puts its bin_dir() first on PATH.

#include <string>
#include <vector>

namespace plovex::testing {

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

}  // namespace plovex::testing
