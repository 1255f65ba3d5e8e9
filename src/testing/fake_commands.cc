/*
 * Writes shell scripts into a temporary folder and changes PATH so that they are found by name.
 */
#include "testing/fake_commands.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>

namespace plovex::testing {

void FakeCommands::Add(const std::string& name, const std::string& body) {
  const std::string path = dir_.Sub(name);
  std::ofstream out(path, std::ios::trunc);
  out << "#!/bin/sh\n" << body;
  out.close();
  // Checked after close, which flushes, so late write errors count too.
  if (!out || chmod(path.c_str(), 0755) != 0) {
    std::perror(("write fake command " + path).c_str());
    abort();
  }
}

void FakeCommands::Activate() {
  // The old override must end first, or its later destruction would undo the new one.
  path_.reset();
  path_ = std::make_unique<ScopedEnv>("PATH", PathWithPrefix(dir_.path()));
}

void FakeCommands::ActivateAlone() {
  path_.reset();
  path_ = std::make_unique<ScopedEnv>("PATH", dir_.path());
}

}  // namespace plovex::testing
