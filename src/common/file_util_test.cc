#include "common/file_util.h"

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
    std::error_code ec;
    fs::permissions(path_, fs::perms::owner_all, ec);
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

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

TEST(FileUtilTest, WriteFileAtomicCreatesPrivateFileAndDirs) {
  TempDir tmp;
  std::string path = tmp.path() + "/a/b/jobs.json";
  ASSERT_TRUE(WriteFileAtomic(path, "first").ok());
  EXPECT_EQ(*ReadFile(path), "first");
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Mode(tmp.path() + "/a") & 077, 0u);
  EXPECT_EQ(Mode(tmp.path() + "/a/b") & 077, 0u);
  EXPECT_FALSE(FileExists(path + ".tmp"));

  // Replacing: new content, mode 0600 even when the old file or a stale
  // temporary file had another mode.
  ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
  ASSERT_TRUE(WriteFileAtomic(path + ".tmp", "stale").ok());
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  std::string big(1 << 20, 'x');
  ASSERT_TRUE(WriteFileAtomic(path, big).ok());
  EXPECT_EQ(*ReadFile(path), big);
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_FALSE(FileExists(path + ".tmp"));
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
  Status s = MakeDirs(tmp.path() + "/file/sub");
  EXPECT_EQ(s.message(), "mkdir " + tmp.path() + "/file: not a directory");

  Result<std::string> missing = ReadFile(tmp.path() + "/none");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().Is(Code::kNotFound));
  EXPECT_EQ(missing.status().message(), "open " + tmp.path() + "/none: no such file or directory");
  EXPECT_FALSE(FileExists(tmp.path() + "/none"));
  EXPECT_TRUE(FileExists(tmp.path() + "/file"));
}

}  // namespace
}  // namespace plovex
