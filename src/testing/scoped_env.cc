/*
 * Saves a variable's earlier state on construction and puts it back on destruction, so nested
 * objects for one variable must end in reverse order.
 */
#include "testing/scoped_env.h"

#include <stdlib.h>

namespace plovex::testing {

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // old_ stays empty only for an unset variable; an empty value is restored as empty.
  if (const char* old = getenv(name_.c_str())) old_ = old;
  if (value) {
    setenv(name_.c_str(), value->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

std::string PathWithPrefix(const std::string& first) {
  const char* old = getenv("PATH");
  return first + ":" + (old ? old : "/usr/bin:/bin");
}

ScopedPathPrefix::ScopedPathPrefix(const std::string& first)
    : path_("PATH", PathWithPrefix(first)) {}

}  // namespace plovex::testing
