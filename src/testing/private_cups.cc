#include "testing/private_cups.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/context.h"
#include "common/file_util.h"
#include "common/process.h"
#include "common/strings.h"

extern char** environ;

namespace plovex::testing {

// The four usual system folders are searched after PATH, so a tool in /usr/sbin is found even when
// an ordinary user's PATH lacks it. The first executable match wins.
std::string PrivateCups::FindTool(const std::string& name) {
  std::string path = getenv("PATH") ? getenv("PATH") : "";
  path += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Shells read an empty PATH entry as the current directory; here it is skipped.
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

namespace {

Status WriteText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::trunc);
  out << text;
  // Closing first flushes the buffer, so a full disk shows up in the stream state tested next.
  out.close();
  if (!out) return Status::Error("write " + path);
  return Status::OK();
}

// mkdir (if needed), chown root:lp, chmod `mode`.
Status PrepareDir(const std::string& path, gid_t lp, mode_t mode) {
  // An existing directory is accepted, and the umask may have narrowed a new one, so owner and
  // mode are set explicitly afterwards in both cases.
  if (mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return ErrnoStatus("mkdir", path, errno);
  if (chown(path.c_str(), 0, lp) != 0) return ErrnoStatus("chown", path, errno);
  if (chmod(path.c_str(), mode) != 0) return ErrnoStatus("chmod", path, errno);
  return Status::OK();
}

// A device that refuses every document, as a printer that cannot read a format makes
// the printing system say: the job carries "document-format-error" while the device
// has it (long enough to be seen), then ends.
constexpr char kRefusingScript[] =
    "#!/bin/sh\n"
    "if [ $# -eq 0 ]; then echo 'direct plovex-refuse \"Unknown\" \"Refusing printer\"'; exit 0; "
    "fi\n"
    "if [ -n \"$6\" ]; then cat \"$6\" > /dev/null; else cat > /dev/null; fi\n"
    "echo 'JOBSTATE: document-format-error' >&2\n"
    "echo 'ERROR: The printer cannot print this document' >&2\n"
    "sleep 5\n"
    "exit 0\n";

// A ServerBin at `bin` that is the system's (each entry a link to it) with the
// refusing device added to its backends. Returns `bin`.
Result<std::string> MakeServerBin(const std::string& bin) {
  std::string system_bin = "/usr/lib/cups";
  ProcessResult config = RunProcess(
      Context::WithTimeout(Context::Background(), std::chrono::seconds(10)),
      {PrivateCups::FindTool("cups-config").empty() ? "cups-config"
                                                    : PrivateCups::FindTool("cups-config"),
       "--serverbin"});
  if (config.status.ok() && !TrimSpace(config.output).empty())
    system_bin = TrimSpace(config.output);
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(bin + "/backend", ec);
  if (ec) return Status::Error("mkdir " + bin + ": " + ec.message());
  for (const auto& entry : fs::directory_iterator(system_bin, ec)) {
    const std::string name = entry.path().filename();
    if (name == "backend") continue;
    fs::create_symlink(entry.path(), bin + "/" + name, ec);
  }
  for (const auto& entry : fs::directory_iterator(system_bin + "/backend", ec)) {
    fs::create_symlink(entry.path(), bin + "/backend/" + entry.path().filename().string(), ec);
  }
  const std::string script = bin + "/backend/" + kRefusingBackend;
  if (Status s = WriteText(script, kRefusingScript); !s.ok()) return s;
  for (const std::string& path : {bin, bin + "/backend"}) {
    if (chmod(path.c_str(), 0755) != 0) return ErrnoStatus("chmod", path, errno);
  }
  if (chmod(script.c_str(), 0755) != 0) return ErrnoStatus("chmod", script, errno);
  return bin;
}

// A successful connect proves that a process is listening; the mere existence of the socket file
// would not.
bool SocketAnswers(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

}  // namespace

std::string PrivateCups::CupsdPath() { return FindTool("cupsd"); }

PrivateCups::~PrivateCups() { Stop(); }

std::string PrivateCups::ErrorLog() const {
  if (!dir_) return "";
  Result<std::string> log = ReadFile(dir_->Sub("log/error_log"));
  Result<std::string> out = ReadFile(dir_->Sub("log/cupsd.out"));
  std::string text = (log.ok() ? *log : "") + (out.ok() ? *out : "");
  // Only the last 4000 bytes of both texts together are kept. With 3000 bytes of error_log and
  // 1500 of cupsd.out, the first 500 bytes of error_log are dropped.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

Status PrivateCups::Start(const StartOptions& options) {
  const std::string cupsd = CupsdPath();
  if (cupsd.empty()) return Status::Error("cupsd is not installed");
  if (geteuid() != 0) return Status::Error("a private cupsd needs root");
  group* g = getgrnam("lp");
  if (g == nullptr) return Status::Error("group lp does not exist");
  const gid_t lp = g->gr_gid;

  // A short path: the socket path must fit into sockaddr_un.
  dir_ = std::make_unique<TempDir>("plovex-cups-", "/tmp");
  const std::string d = dir_->path();
  socket_ = d + "/cups.sock";
  if (chmod(d.c_str(), 0755) != 0) return ErrnoStatus("chmod", d, errno);
  for (auto [name, mode] :
       {std::pair{"spool", 01770}, std::pair{"spool/tmp", 01770}, std::pair{"cache", 0770},
        std::pair{"state", 0775}, std::pair{"tmp", 01770}, std::pair{"log", 0775}}) {
    if (Status s = PrepareDir(d + "/" + name, lp, static_cast<mode_t>(mode)); !s.ok()) return s;
  }
  std::string server_bin;
  if (options.refusing_device) {
    Result<std::string> bin = MakeServerBin(d + "/bin");
    if (!bin.ok()) return bin.status();
    server_bin = "ServerBin " + *bin + "\n";
  }
  Status s = WriteText(d + "/cups-files.conf",
                       "ServerRoot " + d + "\nRequestRoot " + d + "/spool\nCacheDir " + d +
                           "/cache\nStateDir " + d + "/state\nTempDir " + d + "/tmp\nAccessLog " +
                           d + "/log/access_log\nErrorLog " + d + "/log/error_log\nPageLog " + d +
                           "/log/page_log\nUser lp\nGroup lp\nSystemGroup root\n" + server_bin);
  if (!s.ok()) return s;
  s = WriteText(d + "/cupsd.conf",
                "LogLevel warn\nAccessLogLevel all\nListen " + socket_ +
                    "\nBrowsing No\nWebInterface No\nDefaultAuthType None\n"
                    "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
                    "<Policy default>\n  <Limit All>\n    Order deny,allow\n"
                    "  </Limit>\n</Policy>\n");
  if (!s.ok()) return s;
  return Resume();
}

Status PrivateCups::Resume() {
  if (!dir_) return Status::Error("the scheduler was never started");
  const std::string cupsd = CupsdPath();
  const std::string d = dir_->path();
  const std::string out = d + "/log/cupsd.out";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<std::string> args = {
      cupsd, "-f", "-c", d + "/cupsd.conf", "-s", d + "/cups-files.conf"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawn(&pid_, cupsd.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    return ErrnoStatus("spawn", cupsd, rc);
  }

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!SocketAnswers(socket_)) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return Status::Error("cupsd exited at start:\n" + ErrorLog());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      return Status::Error("cupsd did not answer on " + socket_ + ":\n" + ErrorLog());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!server_env_) server_env_ = std::make_unique<ScopedEnv>("CUPS_SERVER", socket_);
  return Status::OK();
}

void PrivateCups::Stop() {
  Halt();
  server_env_.reset();
  dir_.reset();
}

void PrivateCups::Halt() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    bool reaped = false;
    for (int i = 0; i < 200 && !reaped; ++i) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        reaped = true;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
      }
    }
    if (!reaped) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }
}

Status PrivateCups::Run(const std::vector<std::string>& argv, std::string* output) {
  std::vector<std::string> full = argv;
  // at(0) throws on an empty argv. A tool that is not found keeps its bare name and is left to
  // RunProcess.
  std::string tool = FindTool(argv.at(0));
  if (!tool.empty()) full[0] = tool;
  ProcessResult run =
      RunProcess(Context::WithTimeout(Context::Background(), std::chrono::seconds(30)), full);
  // Stored before the status check, so the caller gets the output of a failed command too.
  if (output) *output = run.output;
  if (!run.status.ok()) return run.status.Wrap(argv[0] + ": " + run.output);
  return Status::OK();
}

Status PrivateCups::AddRawQueue(const std::string& name, int port) {
  return Run({"lpadmin", "-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(port), "-m",
              "raw"});
}

Status PrivateCups::AddEverywhereQueue(const std::string& name, const std::string& uri) {
  return Run({"lpadmin", "-p", name, "-E", "-v", uri, "-m", "everywhere"});
}

Status PrivateCups::SetDefault(const std::string& name) { return Run({"lpadmin", "-d", name}); }

Status PrivateCups::AddRefusingQueue(const std::string& name) {
  return Run(
      {"lpadmin", "-p", name, "-E", "-v", std::string(kRefusingBackend) + ":/", "-m", "raw"});
}

}  // namespace plovex::testing
