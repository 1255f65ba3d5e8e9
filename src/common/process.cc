#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/file_util.h"
#include "common/mutex.h"
#include "common/strings.h"

extern char** environ;

namespace plovex {
namespace {

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return ::access(path.c_str(), X_OK) == 0;
}

// PATH lookup like execvp, except that relative entries (including the empty
// entry, which means ".") are skipped: a command name never resolves to a file
// in the agent's working directory.
Result<std::string> LookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  for (const std::string& dir : SplitString(dirs, ':')) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return Status::Error("exec: " + Quote(name) + ": executable file not found in $PATH",
                       Code::kNotFound);
}

bool IsSecretName(std::string_view name) {
  for (const char* secret : kSecretEnvNames) {
    if (name == secret) return true;
  }
  return false;
}

// The agent's environment without its secrets, with `extra` NAME=VALUE entries
// replacing same-named ones.
std::vector<std::string> BuildEnv(const std::vector<std::string>& extra) {
  std::vector<std::string> env;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string entry(*e);
    if (IsSecretName(name_of(entry))) continue;
    bool replaced = false;
    for (const auto& x : extra) {
      if (name_of(x) == name_of(entry)) replaced = true;
    }
    if (!replaced) env.push_back(std::move(entry));
  }
  for (const auto& x : extra) {
    bool later = false;  // a later entry of the same name wins
    for (size_t j = &x - extra.data() + 1; j < extra.size(); ++j) {
      if (name_of(extra[j]) == name_of(x)) later = true;
    }
    if (!later) env.push_back(x);
  }
  return env;
}

std::vector<char*> CStrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

// Blocks SIGPIPE on the calling thread while it writes to the child's standard
// input, so that a child that exits early gives EPIPE instead of killing the agent.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigemptyset(&pipe_set_);
    sigaddset(&pipe_set_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_set_, &old_);
  }
  ~SigpipeGuard() {
    if (got_epipe_ && !was_pending_) {
      // Consume the SIGPIPE this thread raised before unblocking it.
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        int sig;
        sigwait(&pipe_set_, &sig);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  void GotEpipe() { got_epipe_ = true; }

 private:
  sigset_t pipe_set_;
  sigset_t old_;
  bool was_pending_ = false;
  bool got_epipe_ = false;
};

struct Pipe {
  int read = -1;
  int write = -1;
  ~Pipe() {
    if (read >= 0) ::close(read);
    if (write >= 0) ::close(write);
  }
  bool Open() {
    int fds[2];
#ifdef __APPLE__
    if (::pipe(fds) != 0) return false;
    ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#else
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
#endif
    read = fds[0];
    write = fds[1];
    return true;
  }
  void CloseRead() {
    if (read >= 0) ::close(read);
    read = -1;
  }
  void CloseWrite() {
    if (write >= 0) ::close(write);
    write = -1;
  }
};

// Spawns the child in its own process group with standard output and standard
// error on `out_w` and standard input on `in_r` (or /dev/null when -1).
Result<pid_t> Spawn(const std::string& path, std::vector<std::string> argv,
                    std::vector<std::string> env, int in_r, int out_w) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);

  if (in_r >= 0) {
    posix_spawn_file_actions_adddup2(&actions, in_r, 0);
  } else {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_w, 1);
  posix_spawn_file_actions_adddup2(&actions, out_w, 2);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  // Descriptors some library opened without O_CLOEXEC stay with the agent.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
#endif

  short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
#ifdef __APPLE__
  flags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
  // With CLOEXEC_DEFAULT only the dup2 targets survive; keep them explicitly.
  posix_spawn_file_actions_addinherit_np(&actions, 0);
  posix_spawn_file_actions_addinherit_np(&actions, 1);
  posix_spawn_file_actions_addinherit_np(&actions, 2);
#endif
  posix_spawnattr_setflags(&attr, flags);
  posix_spawnattr_setpgroup(&attr, 0);
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2, SIGALRM}) {
    sigaddset(&defaults, sig);
  }
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> cargv = CStrings(argv);
  std::vector<char*> cenv = CStrings(env);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return Status::Error("fork/exec " + path + ": " + ErrnoText(rc),
                         rc == ENOENT ? Code::kNotFound : Code::kUnknown);
  }
  return pid;
}

}  // namespace

ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options) {
  ProcessResult result;
  if (argv.empty()) {
    result.status = Status::Error("exec: no command", Code::kInvalidArgument);
    return result;
  }
  if (ctx.Done()) {
    result.status = ctx.Err();
    return result;
  }
  Result<std::string> path = LookPath(argv[0]);
  if (!path.ok()) {
    result.status = path.status();
    return result;
  }

  Pipe out, in;
  if (!out.Open() || (!options.stdin_data.empty() && !in.Open())) {
    result.status = Status::Error("pipe: " + ErrnoText(errno));
    return result;
  }
  Result<pid_t> spawned = Spawn(*path, argv, BuildEnv(options.env_set), in.read, out.write);
  out.CloseWrite();
  in.CloseRead();
  if (!spawned.ok()) {
    result.status = spawned.status();
    return result;
  }
  const pid_t pid = *spawned;

  // The kill runs under `mu` and only while the child is unreaped, so the
  // process group id cannot have been reused.
  Mutex mu;
  bool reaped = false;  // guarded by mu
  bool killed = false;  // guarded by mu
  Context::Callback on_cancel = ctx.OnCancel([&] {
    MutexLock lock(&mu);
    if (reaped) return;
    killed = true;
    ::kill(-pid, SIGKILL);
  });

  {
    SigpipeGuard sigpipe;
    if (in.write >= 0) ::fcntl(in.write, F_SETFL, ::fcntl(in.write, F_GETFL) | O_NONBLOCK);
    std::string_view to_write = options.stdin_data;
    char buf[65536];
    bool out_open = true;
    while (out_open) {
      struct pollfd fds[2];
      nfds_t n = 0;
      fds[n++] = {out.read, POLLIN, 0};
      if (in.write >= 0) fds[n++] = {in.write, POLLOUT, 0};
      if (::poll(fds, n, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (n == 2 && fds[1].revents != 0) {
        ssize_t w = ::write(in.write, to_write.data(), std::min<size_t>(to_write.size(), 65536));
        if (w > 0) {
          to_write.remove_prefix(static_cast<size_t>(w));
          if (to_write.empty()) in.CloseWrite();
        } else if (w < 0 && errno != EINTR && errno != EAGAIN) {
          if (errno == EPIPE) sigpipe.GotEpipe();
          in.CloseWrite();  // the child does not read its input
        }
      }
      if (fds[0].revents != 0) {
        ssize_t r = ::read(out.read, buf, sizeof buf);
        if (r > 0) {
          size_t room = options.max_output > result.output.size()
                            ? options.max_output - result.output.size()
                            : 0;
          result.output.append(buf, std::min<size_t>(room, static_cast<size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          out_open = false;
        }
      }
    }
    in.CloseWrite();
  }

  // Wait for the exit without reaping, then reap under the lock.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
  }
  int wstatus = 0;
  {
    MutexLock lock(&mu);
    while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
  }
  on_cancel = Context::Callback();

  bool was_killed;
  {
    MutexLock lock(&mu);
    was_killed = killed;
  }
  if (WIFEXITED(wstatus)) {
    result.exit_code = WEXITSTATUS(wstatus);
    if (result.exit_code != 0) {
      result.status = Status::Error("exit status " + std::to_string(result.exit_code));
    }
  } else if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    std::string name = sig == SIGKILL ? "killed" : ToLowerAscii(strsignal(sig));
    result.status = Status::Error("signal: " + name);
  }
  if (was_killed && !result.status.ok()) {
    Status why = ctx.Err();
    result.status =
        Status::Error(result.status.message(), why.ok() ? Code::kCancelled : why.code());
  }
  return result;
}

}  // namespace plovex
