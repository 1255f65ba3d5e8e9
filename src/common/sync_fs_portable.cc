// Systems that cannot flush one file system: all of them are flushed.

#include <unistd.h>

#include "common/sync_fs.h"

namespace plovex {

void SyncFileSystemOf(const std::string&) { ::sync(); }

}  // namespace plovex
