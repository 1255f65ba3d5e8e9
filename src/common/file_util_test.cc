#include "common/file_util.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

namespace plovex {
namespace {

namespace fs = std::filesystem;

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "plovex-common-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // File system errors go into ec; an exception leaving a destructor would end the test program.
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Follows links, and keeps the set-id and sticky bits beside the nine permission bits, so a
// comparison with 0600 rejects those too.
mode_t Mode(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(FileUtilTest, ErrnoTexts) {
  EXPECT_EQ(ErrnoText(ENOENT), "no such file or directory");
  EXPECT_EQ(ErrnoText(EACCES), "permission denied");
  Status s = ErrnoStatus("open", "/a/b", ENOENT);
  EXPECT_EQ(s.message(), "open /a/b: no such file or directory");
  EXPECT_TRUE(s.Is(Code::kNotFound));
}

TEST(FileUtilTest, SyncFdSyncsFilesAndDirectoriesAndNamesItsFailure) {
  TempDir tmp;
  const std::string path = tmp.path() + "/journal";
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(WriteAll(fd, "record\n", path).ok());
  EXPECT_TRUE(SyncFd(fd, path).ok());
  EXPECT_TRUE(SyncFd(fd, path, SyncScope::kAll).ok());
  ::close(fd);
  const int dir = ::open(tmp.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  EXPECT_TRUE(SyncFd(dir, tmp.path(), SyncScope::kAll).ok());
  ::close(dir);
  EXPECT_EQ(SyncFd(-1, path).message(), "sync " + path + ": bad file descriptor");
}

TEST(FileUtilTest, WriteFileAtomicCreatesPrivateFileAndDirs) {
  TempDir tmp;
  std::string path = tmp.path() + "/a/b/jobs.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(Mode(path), 0600u);
  // Only the group and other bits are checked: they must be clear whatever the umask does to the
  // owner's.
  EXPECT_EQ(Mode(tmp.path() + "/a") & 077, 0u);
  EXPECT_EQ(Mode(tmp.path() + "/a/b") & 077, 0u);
  EXPECT_FALSE(FileExists(path + ".tmp"));

  // Replacing: new content, mode 0600 even when the old file or a stale
  // temporary file had another mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  // The stale file is made with the function itself, which goes through "jobs.json.tmp.tmp" and so
  // leaves exactly the name the next write must clear.
  ASSERT_TRUE(WriteFileAtomic(path + ".tmp", "stale").ok());
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  // 1 MiB is over the 64 KiB gathering limit, so this goes straight to WriteAll, while "first"
  // passed through the buffer.
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(WriteFileAtomic(path, big).ok());
  EXPECT_EQ(*ReadFile(path), big);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(FileExists(path + ".tmp"));
  // With no content, nothing is written, yet the new empty file still replaces the old one.
  ASSERT_TRUE(WriteFileAtomic(path, "").ok());
  EXPECT_EQ(*ReadFile(path), "");
}

TEST(FileUtilTest, WriteFileAtomicFailureKeepsOldFile) {
  TempDir tmp;
  // The target is a directory: the rename fails and the temporary file goes.
  std::string dir_target = tmp.path() + "/target";
  ASSERT_EQ(::mkdir(dir_target.c_str(), 0700), 0);
  Status s = WriteFileAtomic(dir_target, "data");
  EXPECT_FALSE(s.ok());
  EXPECT_EQ(s.message().rfind("rename " + dir_target + ".tmp " + dir_target + ": ", 0), 0u)
      << s.message();
  EXPECT_FALSE(FileExists(dir_target + ".tmp"));

  // A read-only directory (permissions do not bind root).
  if (::geteuid() != 0) {
    std::string path = tmp.path() + "/ro/config.json";
    ASSERT_TRUE(WriteFileAtomic(path, "old").ok());
    // 0500 forbids new names in the directory but still lets the old file be read.
    ASSERT_EQ(::chmod((tmp.path() + "/ro").c_str(), 0500), 0);
    s = WriteFileAtomic(path, "new");
    EXPECT_EQ(s.message(), "open " + path + ".tmp: permission denied");
    EXPECT_EQ(*ReadFile(path), "old");
  }
}

TEST(FileUtilTest, MakeDirsAndReadFile) {
  TempDir tmp;
  std::string dir = tmp.path() + "/x/y/z";
  ASSERT_TRUE(MakeDirs(dir).ok());
  ASSERT_TRUE(MakeDirs(dir).ok());  // existing: fine
  EXPECT_EQ(Mode(dir) & 077, 0u);
  ASSERT_TRUE(WriteFileAtomic(tmp.path() + "/file", "x").ok());
  // mkdir meets EEXIST at the file, and the error names that component, not the whole path asked
  // for.
  Status s = MakeDirs(tmp.path() + "/file/sub");
  EXPECT_EQ(s.message(), "mkdir " + tmp.path() + "/file: not a directory");

  Result<std::string> missing = ReadFile(tmp.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().Is(Code::kNotFound));
  EXPECT_EQ(missing.status().message(), "open " + tmp.path() + "/none: no such file or directory");
  EXPECT_FALSE(FileExists(tmp.path() + "/none"));
  EXPECT_TRUE(FileExists(tmp.path() + "/file"));
}

// Reads stop at the bound, for regular files and for devices without a size.
TEST(FileUtilTest, ReadFileIsBounded) {
  TempDir tmp;
  const std::string path = tmp.path() + "/file";
  ASSERT_TRUE(WriteFileAtomic(path, std::string(100, 'a')).ok());
  ASSERT_TRUE(ReadFile(path, 100).ok());
  EXPECT_EQ(ReadFile(path, 100)->size(), 100u);
  // Refused on the size from fstat, before any read.
  Result<std::string> big = ReadFile(path, 99);
  ASSERT_FALSE(big.ok());
  EXPECT_TRUE(big.status().Is(Code::kInvalidArgument));
  EXPECT_EQ(big.status().message(), "read " + path + ": file is larger than 99 bytes");

  // A device has no size to check, so the read loop stops it: 65536 bytes fill the bound, and one
  // more byte crosses it.
  Result<std::string> zero = ReadFile("/dev/zero", 1 << 16);
  ASSERT_FALSE(zero.ok());
  EXPECT_EQ(zero.status().message(), "read /dev/zero: file is larger than 65536 bytes");
}

TEST(FileUtilTest, OwnPrivateDirIsOursOrFresh) {
  TempDir tmp;
  // Unlike Mode, this uses lstat, so a link is not reported as the directory it points to.
  auto mode = [](const std::string& p) {
    struct stat st;
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  };
  Result<std::string> first = OwnPrivateDir(tmp.path(), "mine");
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ(*first, tmp.path() + "/mine");
  EXPECT_EQ(mode(*first) & 0777, 0700u);
  EXPECT_EQ(*OwnPrivateDir(tmp.path(), "mine"), *first);  // ours: used again

  // A name someone else holds (a link, a directory open to others, a file): a fresh
  // private directory instead.
  ASSERT_EQ(::symlink(first->c_str(), (tmp.path() + "/link").c_str()), 0);
  ASSERT_EQ(::mkdir((tmp.path() + "/open").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((tmp.path() + "/open").c_str(), 0777), 0);
  ASSERT_TRUE(WriteFileAtomic(tmp.path() + "/file", "x").ok());
  // The link fails as a link although its target is ours, "open" fails on its mode, and "file" is
  // no directory.
  for (const char* name : {"link", "open", "file"}) {
    Result<std::string> dir = OwnPrivateDir(tmp.path(), name);
    ASSERT_TRUE(dir.ok()) << name;
    EXPECT_EQ(dir->rfind(tmp.path() + "/" + name + "-", 0), 0u) << *dir;
    EXPECT_TRUE(S_ISDIR(mode(*dir))) << *dir;
    EXPECT_EQ(mode(*dir) & 0777, 0700u) << *dir;
  }
}

TEST(FileUtilTest, IsOwnFileOrAbsent) {
  TempDir tmp;
  const std::string own = tmp.path() + "/own", open = tmp.path() + "/open";
  ASSERT_TRUE(WriteFileAtomic(own, "x").ok());
  ASSERT_TRUE(WriteFileAtomic(open, "x").ok());
  ASSERT_EQ(::chmod(open.c_str(), 0666), 0);
  ASSERT_EQ(::symlink(own.c_str(), (tmp.path() + "/link").c_str()), 0);
  struct Case {
    std::string path;
    bool own;
  } cases[] = {
      {tmp.path() + "/absent", true}, {own, true},         {open, false},
      {tmp.path() + "/link", false},  {tmp.path(), false},  // a directory
  };
  // The link leads to the file that passes, so its false shows that the link itself is judged.
  for (const auto& c : cases) EXPECT_EQ(IsOwnFileOrAbsent(c.path), c.own) << c.path;
}

}  // namespace
}  // namespace plovex
