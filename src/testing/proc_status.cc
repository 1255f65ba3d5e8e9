/*
 * Looks up one number in a process's status file by scanning it line by line.
 */
#include "testing/proc_status.h"

#include <cstdlib>
#include <fstream>
#include <string>

namespace plovex::testing {

long ProcStatusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    // Requiring the colon keeps "Vm" from matching the line "VmRSS:".
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::atol(line.c_str() + name.size() + 1);
    }
  }
  return -1;
}

}  // namespace plovex::testing
