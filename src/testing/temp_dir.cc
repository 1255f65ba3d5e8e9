/*
 * Makes a uniquely named directory and deletes the whole tree when the object ends.
 */
#include "testing/temp_dir.h"

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <system_error>

namespace plovex::testing {

TempDir::TempDir(const std::string& prefix, const std::string& base) {
  std::string root = base;
  if (root.empty()) {
    const char* tmp = getenv("TMPDIR");
    root = tmp && *tmp ? tmp : "/tmp";
  }
  std::string templ = root + "/" + prefix + "XXXXXX";
  // mkdtemp replaces the six X characters in place, so templ then holds the real path.
  if (mkdtemp(templ.data()) == nullptr) {
    std::perror(("mkdtemp " + templ).c_str());
    abort();
  }
  path_ = templ;
}

TempDir::~TempDir() {
  std::error_code ec;
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::filesystem::remove_all(path_, ec);
}

}  // namespace plovex::testing
