/*
 * Gives tests plain stream and stat access to files, byte for byte.
 */
#include "testing/file_io.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

namespace plovex::testing {

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void WriteAll(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
}

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  // Drops the file type and the setuid, setgid and sticky bits: 0100644 becomes 0644.
  return st.st_mode & 0777;
}

}  // namespace plovex::testing
