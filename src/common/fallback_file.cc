/*
 * Chooses a per-user directory through OwnPrivateDir, checks the file there with
 * IsOwnFileOrAbsent, and appends the suffix as it stands.
 */
#include "common/fallback_file.h"

#include <unistd.h>

#include <cstdlib>

#include "common/file_util.h"
#include "common/log.h"

namespace plovex {

std::string FallbackFilePath(std::string_view suffix) {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the directory would land in the root.
  std::string base = tmp && *tmp ? tmp : "/tmp";
  Result<std::string> dir = OwnPrivateDir(base, "plovex-print-agent-" + std::to_string(geteuid()));
  if (dir.ok() && !IsOwnFileOrAbsent(*dir + std::string(suffix)))
    dir = OwnPrivateDir(*dir, "fresh");
  if (!dir.ok()) {
    log::Printf("no private fall-back directory: {}", dir.status().message());
    return "";
  }
  return *dir + std::string(suffix);
}

}  // namespace plovex
