#pragma once
// Test support: a folder of fake commands (small /bin/sh scripts) put first on PATH
// for the life of the object, so code that runs "lpstat" or "lp" by name runs them.
//
//   FakeCommands fake;
//   fake.Add("lpstat", "echo 'printer A is idle.'\nexit 0\n");
//   fake.Activate();            // PATH=<folder>:<old PATH>
//   fake.ActivateAlone();       // PATH=<folder> (every other command is missing)
//
// Thread safety: changes PATH; see ScopedEnv.

#include <memory>
#include <string>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace plovex::testing {

class FakeCommands {
 public:
  FakeCommands() : dir_("plovex-fake-bin-") {}

  // Writes "<dir>/<name>" as "#!/bin/sh\n" + body, mode 0755.
  void Add(const std::string& name, const std::string& body);
  void Activate();
  void ActivateAlone();
  const std::string& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::unique_ptr<ScopedEnv> path_;
};

}  // namespace plovex::testing
