#pragma once
// Test support: what the kernel reports of a running process (Linux /proc).

#include <sys/types.h>

#include <string_view>

namespace plovex::testing {

// One numeric field of /proc/PID/status ("VmHWM" and "VmRSS" in KiB, "Threads"), or
// -1 when the process or the field is missing.
long ProcStatusField(pid_t pid, std::string_view name);

}  // namespace plovex::testing
