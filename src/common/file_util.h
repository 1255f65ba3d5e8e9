#pragma once
// Files private to the user.
//
// WriteFileAtomic replaces `path` so that after a crash or power cut the file is
// either the old or the new content: it writes `<path>.tmp` (mode 0600), syncs it
// (SyncFd), renames it over `path` and syncs the directory. Missing parent directories are
// created with mode 0700. A leftover `<path>.tmp` is removed first and the new one is
// created exclusively (never through a symbolic link). On failure the temporary file
// is removed and the old file is untouched. Errors carry the errno text in the form
// "open /x/y.tmp: permission denied" (ops: open, chmod, write, sync, close, and
// "rename <tmp> <path>: ..."). Once the rename is done the call succeeds; a directory
// that cannot be synced does not turn it into a failure.
//
// Thread safety: the functions share no state; two writers of one path must be
// serialised by their owner.

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace plovex {

Status WriteFileAtomic(const std::string& path, std::string_view data);
// The same with the content given as pieces written one after another (a large
// file assembled from parts is never copied into one buffer).
Status WriteFileAtomic(const std::string& path, const std::vector<std::string_view>& pieces);
// The same with the content made while it is written: `produce` calls the writer it
// is given with each part in order (parts may be large or tiny; small ones are
// gathered). An error returned by the writer or by `produce` fails the whole write.
using PartWriter = std::function<Status(std::string_view part)>;
Status WriteFileAtomic(const std::string& path,
                       const std::function<Status(const PartWriter& write)>& produce);
// What SyncFd makes durable: kData, what was written to the file and what reading it
// back needs (its size); kAll, every change of the file, a directory's names included.
enum class SyncScope { kData, kAll };
// Makes the open file `fd` durable to `scope`: fdatasync (kData) or fsync (kAll), or
// where the system offers it the full sync that also empties the drive's own cache
// (F_FULLFSYNC; a file system that refuses it gets fsync). Errors as
// "sync <path>: ...". Every sync of the programs goes through here.
Status SyncFd(int fd, const std::string& path, SyncScope scope = SyncScope::kData);
// Makes the names in directory `dir` durable (after files were created, renamed or
// removed in it). A file system that cannot sync directories is not an error.
void SyncDir(const std::string& dir);
// mkdir -p with `mode` for each created directory; existing modes are unchanged.
Status MakeDirs(const std::string& dir, mode_t mode = 0700);
// The default bound of ReadFile: larger than any file the programs keep.
inline constexpr size_t kMaxReadFileBytes = size_t{256} << 20;
// Whole file. A missing file gives code kNotFound. A file with more than `max_bytes`
// bytes (a device such as /dev/zero included) is not read past the bound: "read
// <path>: file is larger than <max_bytes> bytes" (kInvalidArgument).
Result<std::string> ReadFile(const std::string& path, size_t max_bytes = kMaxReadFileBytes);
bool FileExists(const std::string& path);

// A directory of this user's own under a shared one (such as /tmp): `base`/`name`
// when it is ours (a directory, not a symbolic link, owned by this user, closed to
// group and others) or could be made now (mode 0700); otherwise, when someone else
// holds that name, a fresh directory `base`/`name`-XXXXXX (mkdtemp, mode 0700).
Result<std::string> OwnPrivateDir(const std::string& base, const std::string& name);
// True when `path` is absent, or a regular file (not a symbolic link) owned by this
// user that neither group nor others may write.
bool IsOwnFileOrAbsent(const std::string& path);
// Writes all of `data` to `fd`, retrying short writes; errors as "write <path>: ...".
Status WriteAll(int fd, std::string_view data, const std::string& path);
// Text for an errno value the way the program shows it: "no such file or directory".
std::string ErrnoText(int err);
// "<op> <path>: <errno text>", e.g. "open /a/b: permission denied".
Status ErrnoStatus(std::string_view op, const std::string& path, int err);

}  // namespace plovex
