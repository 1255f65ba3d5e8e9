#include "platform/service_manager.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "common/context.h"
#include "common/file_util.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/user_dirs.h"
#include "platform/launchd_manager.h"
#include "platform/systemd_user_manager.h"

namespace plovex::platform {

namespace {

// Applies to one tool call. An operation that makes three calls, such as the systemd Uninstall,
// can take about 90 seconds when they all hang.
constexpr auto kControlToolTimeout = std::chrono::seconds(30);

}  // namespace

Result<std::string> ExecutablePath() {
#if defined(__APPLE__)
  uint32_t size = 0;
  // The buffer is missing on purpose: this call just stores the needed size, for which the second
  // call then has room.
  _NSGetExecutablePath(nullptr, &size);
  std::string raw(size, '\0');
  if (_NSGetExecutablePath(raw.data(), &size) != 0) {
    return Status::Error("executable path: buffer too small");
  }
  // Cuts the string at the terminator, which would otherwise stay inside it as an ordinary
  // character.
  raw.resize(raw.find('\0') == std::string::npos ? raw.size() : raw.find('\0'));
  char* resolved = realpath(raw.c_str(), nullptr);
  if (resolved == nullptr) return ErrnoStatus("realpath", raw, errno);
  std::string path(resolved);
  free(resolved);
  return path;
#else
  std::string buf(PATH_MAX, '\0');
  // readlink adds no terminator and cuts a long target without an error, so a result that fills
  // the buffer counts as too long.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return ErrnoStatus("readlink", "/proc/self/exe", errno);
  if (static_cast<size_t>(n) >= buf.size()) {
    return Status::Error("readlink /proc/self/exe: path too long");
  }
  buf.resize(static_cast<size_t>(n));
  return buf;
#endif
}

Result<std::unique_ptr<ServiceManager>> NewServiceManager() {
  Result<std::string> home = UserHomeDir();
  if (!home.ok()) return home.status();
  Result<std::string> executable = ExecutablePath();
  if (!executable.ok()) return executable.status();
  ServiceOptions options;
  options.home = *home;
  options.executable = *executable;
#if defined(__APPLE__)
  options.control_tool = "launchctl";
  return std::unique_ptr<ServiceManager>(new LaunchdManager(std::move(options)));
#else
  options.control_tool = "systemctl";
  return std::unique_ptr<ServiceManager>(new SystemdUserManager(std::move(options)));
#endif
}

std::string JoinPath(const std::string& dir, const std::string& name) {
  if (HasSuffix(dir, "/")) return dir + name;
  return dir + "/" + name;
}

ServiceOptions WithDefaults(ServiceOptions options) {
  if (!options.parent_pid) options.parent_pid = [] { return getppid(); };
  if (!options.self_pid) options.self_pid = [] { return getpid(); };
  // Keeps an unset variable (nullopt) apart from one set to an empty string.
  if (!options.get_env) {
    options.get_env = [](const std::string& name) -> std::optional<std::string> {
      const char* value = std::getenv(name.c_str());
      if (value == nullptr) return std::nullopt;
      return std::string(value);
    };
  }
  return options;
}

Result<std::string> RunControlTool(const std::string& control_tool,
                                   const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 1);
  argv.push_back(control_tool);
  argv.insert(argv.end(), args.begin(), args.end());

  Context ctx = Context::WithTimeout(Context::Background(), kControlToolTimeout);
  ProcessResult result = RunProcess(ctx, argv);
  std::string output = TrimSpace(result.output);
  if (result.status.ok()) return output;

  // This joined text is for the error message alone. The process gets argv as separate words, so
  // arguments with spaces need no quoting.
  std::string command = control_tool;
  for (const std::string& arg : args) {
    command += ' ';
    command += arg;
  }
  Status failure = result.status.Wrap(command);
  // Rebuilds the status to append the tool's own output while keeping the code.
  if (!output.empty()) failure = Status::Error(failure.message() + ": " + output, failure.code());
  return failure;
}

Status CheckAbsolutePath(const std::string& what, const std::string& path) {
  bool ok = HasPrefix(path, "/");
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC3 would be negative, fall
  // below 0x20 and make the path invalid. A line break must be refused because it would start a
  // new line in the definition.
  for (unsigned char c : path) {
    if (c < 0x20 || c == 0x7f) ok = false;
  }
  if (!ok) return Status::Error("invalid " + what + " path " + Quote(path), Code::kInvalidArgument);
  return Status::OK();
}

Status CreateFileExclusive(const std::string& path, const std::string& content) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return Status::Error(path + " already exists", Code::kAlreadyExists);
    return ErrnoStatus("open", path, errno);
  }
  Status status = WriteAll(fd, content, path);
  if (status.ok()) status = SyncFd(fd, path);
  if (close(fd) != 0 && status.ok()) status = ErrnoStatus("close", path, errno);
  if (!status.ok()) unlink(path.c_str());
  return status;
}

}  // namespace plovex::platform
