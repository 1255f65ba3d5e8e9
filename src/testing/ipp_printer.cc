/*
 * Runs ippeveprinter and the D-Bus daemon it needs as child processes, with their configuration,
 * logs and received documents in one temporary folder. The first Start() makes the folder, brings
 * up the bus and picks a port; later ones reuse all three and only spawn the printer. Readiness is
 * polled: the bus by its socket file, the printer by a connection to its port. Each child's pid is
 * kept until Kill() has reaped it, and -1 means there is none. Call Stop() before starting again,
 * since only one printer pid is held.
 */
#include "testing/ipp_printer.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include "common/file_util.h"
#include "testing/agent_process.h"
#include "testing/private_cups.h"

extern char** environ;

namespace plovex::testing {
namespace {

// Connects and hangs up at once; no request is sent, so this shows only that something listens on
// the port.
bool PortAnswers(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

// Starts `args` with standard output and error going to `log`, `env` added to the
// environment.
Result<pid_t> Spawn(std::vector<std::string> args, const std::string& log,
                    const std::vector<std::string>& env) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the open of descriptor 1, which it copies: both streams then share one log and one
  // file offset.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // Filled completely before envp takes pointers into it, because a growing vector moves its
  // strings.
  std::vector<std::string> env_copy;
  for (char** e = environ; *e != nullptr; ++e) env_copy.emplace_back(*e);
  for (const std::string& e : env) env_copy.push_back(e);
  std::vector<char*> envp;
  for (auto& e : env_copy) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = -1;
  // Does no PATH search, so args[0] has to be a full path. The error code is the return value, not
  // errno.
  int rc = posix_spawn(&pid, args[0].c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return ErrnoStatus("spawn", args[0], rc);
  return pid;
}

void Kill(pid_t* pid) {
  if (*pid <= 0) return;
  kill(*pid, SIGTERM);
  int status = 0;
  // Allows about 5 seconds (200 waits of 25 ms) for a clean exit before SIGKILL. waitpid() also
  // reaps the child, and the pid is then reset so that a second call does nothing.
  for (int i = 0; i < 200; ++i) {
    if (waitpid(*pid, &status, WNOHANG) == *pid) {
      *pid = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  kill(*pid, SIGKILL);
  waitpid(*pid, &status, 0);
  *pid = -1;
}

}  // namespace

bool IppPrinter::Installed() {
  return !PrivateCups::FindTool("ippeveprinter").empty() &&
         !PrivateCups::FindTool("dbus-daemon").empty();
}

IppPrinter::~IppPrinter() {
  // The printer goes first because it uses the bus. The folder follows when dir_ is destroyed,
  // after both processes have ended.
  Stop();
  Kill(&bus_pid_);
}

std::string IppPrinter::uri() const {
  return "ipp://localhost:" + std::to_string(port_) + "/ipp/print";
}

std::string IppPrinter::Log() const {
  if (!dir_) return "";
  Result<std::string> log = ReadFile(dir_->Sub("printer.log"));
  std::string text = log.ok() ? *log : "";
  // Keeps the last 4000 bytes, where the cause of a failure is most likely to be.
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

Status IppPrinter::StartBus() {
  const std::string d = dir_->path();
  std::ofstream conf(d + "/bus.conf", std::ios::trunc);
  conf << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
          "<busconfig>\n  <type>system</type>\n  <listen>unix:path="
       << d << "/bus.sock</listen>\n  <auth>EXTERNAL</auth>\n"
       << "  <policy context=\"default\">\n    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
          "    <allow eavesdrop=\"true\"/>\n    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n";
  conf.close();
  // Checked after close(), which flushes, so a failed write shows here and not as a daemon that
  // will not start.
  if (!conf) return Status::Error("write bus.conf");
  auto pid = Spawn({PrivateCups::FindTool("dbus-daemon"), "--config-file=" + d + "/bus.conf",
                    "--nofork", "--nopidfile"},
                   d + "/bus.log", {});
  if (!pid.ok()) return pid.status();
  bus_pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // The daemon creates the socket file when it begins to listen, so its presence ends the wait.
  while (access((d + "/bus.sock").c_str(), F_OK) != 0) {
    if (std::chrono::steady_clock::now() > deadline)
      return Status::Error("dbus-daemon did not start");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return Status::OK();
}

Status IppPrinter::Start(const std::string& name) {
  if (!Installed()) return Status::Error("ippeveprinter or dbus-daemon is not installed");
  // True on the first start only. Keeping port_ afterwards means uri() stays valid across Stop()
  // and Start().
  if (!dir_) {
    dir_ = std::make_unique<TempDir>("plovex-ipp-", "/tmp");
    if (mkdir(dir_->Sub("out").c_str(), 0755) != 0) return ErrnoStatus("mkdir", "out", errno);
    if (Status s = StartBus(); !s.ok()) return s;
    port_ = FreePort();
  }
  auto pid = Spawn(
      {PrivateCups::FindTool("ippeveprinter"), "-p", std::to_string(port_), "-d", dir_->Sub("out"),
       "-k", "-r", "off", "-n", "localhost", "-f", "application/pdf,image/pwg-raster", name},
      dir_->Sub("printer.log"), {"DBUS_SYSTEM_BUS_ADDRESS=unix:path=" + dir_->Sub("bus.sock")});
  if (!pid.ok()) return pid.status();
  printer_pid_ = *pid;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!PortAnswers(port_)) {
    int status = 0;
    // Notices a printer that died early without waiting out the 20 seconds. The call has reaped
    // it, so the pid is cleared; otherwise Stop() could signal an unrelated process that got the
    // same number.
    if (waitpid(printer_pid_, &status, WNOHANG) == printer_pid_) {
      printer_pid_ = -1;
      return Status::Error("ippeveprinter exited at start:\n" + Log());
    }
    if (std::chrono::steady_clock::now() > deadline) {
      // The process is still running here and keeps its pid, so Stop() or the destructor ends it.
      return Status::Error("ippeveprinter did not answer:\n" + Log());
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Status::OK();
}

void IppPrinter::Stop() { Kill(&printer_pid_); }

std::vector<std::string> IppPrinter::Received() const {
  std::vector<std::string> out;
  if (!dir_) return out;
  DIR* d = opendir(dir_->Sub("out").c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") out.push_back(dir_->Sub("out/" + n));
  }
  closedir(d);
  // readdir() promises no order.
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace plovex::testing
