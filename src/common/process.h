#pragma once
// Runs a child process without a shell and collects its output.
//
// - argv[0] is looked up on PATH unless it contains a "/"; every argument is passed
//   unchanged (no shell, no expansion). Relative PATH entries (also the empty entry,
//   which execvp reads as ".") are skipped, so a bare command name never runs a file
//   from the working directory.
// - The child runs in its own process group with default signal handling and an
//   empty signal mask, and inherits no descriptors besides 0, 1 and 2.
// - Standard output and standard error are captured together, in the order written.
//   Standard input is /dev/null unless `stdin_data` is given.
// - The child inherits the agent's environment minus the secrets named in
//   kSecretEnvNames, plus `env_set` (NAME=VALUE). Everything else stays: PRINTER,
//   LPDEST and CUPS_* decide where a job without a printer goes.
// - When `ctx` ends the child is killed with SIGKILL (its whole process group) and
//   reaped; the result then is an error with the context's code.
//
// Errors (texts as shown to users, following the usual Go forms):
//   not on PATH:    exec: "lpstat": executable file not found in $PATH
//   other start:    fork/exec /usr/bin/lp: permission denied
//   context ended before the start: the context's error; nothing is run
//   non-zero exit:  exit status 2
//   killed:         signal: killed (code of the context when the context killed it)
//   other signal:   signal: terminated
// The captured output is returned in every case (ProcessResult.output), also on error.
//
// Thread safety: RunProcess may be called from many threads at once; it blocks the
// calling thread, so it must never run on an I/O thread.

#include <string>
#include <vector>

#include "common/context.h"
#include "common/status.h"

namespace plovex {

// Environment variables that hold the agent's secrets; no child ever sees them. A
// later secret read from the environment is added here.
inline constexpr const char* kSecretEnvNames[] = {"PLOVEX_AGENT_TOKEN"};

struct ProcessOptions {
  std::vector<std::string> env_set;  // extra NAME=VALUE entries
  std::string stdin_data;            // written to the child's standard input
  size_t max_output = 16 << 20;      // output beyond this is read and dropped
};

struct ProcessResult {
  std::string output;  // stdout and stderr together
  int exit_code = -1;  // -1 when killed by a signal or not started
  Status status;       // OK only for exit code 0
};

ProcessResult RunProcess(const Context& ctx, const std::vector<std::string>& argv,
                         const ProcessOptions& options = {});

}  // namespace plovex
