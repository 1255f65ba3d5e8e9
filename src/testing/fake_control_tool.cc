/*
 * Writes a shell script that stands in for a command-line tool and talks to the test only through
 * files in a state folder. Each run appends its arguments to the call log, then prints and exits
 * as the files for its verb say. Answer() writes those files and Calls() parses the log, so
 * answers can change between runs while the script stays the same.
 */
#include "testing/fake_control_tool.h"

#include <stdlib.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "testing/file_io.h"

namespace plovex::testing {

FakeControlTool::FakeControlTool(const std::string& dir, const std::string& name)
    : state_dir_(dir + "/" + name + "-state"), bin_dir_(dir + "/bin") {
  std::filesystem::create_directories(state_dir_);
  std::filesystem::create_directories(bin_dir_);
  std::string script = bin_dir_ + "/" + name;
  std::ofstream out(script);
  out << "#!/bin/sh\n"
      << "dir='" << state_dir_ << "'\n"
      << "for a in \"$@\"; do printf '%s\\037' \"$a\"; done >> \"$dir/calls\"\n"
      << "printf '\\n' >> \"$dir/calls\"\n"
      << "verb=\n"
      << "for a in \"$@\"; do case \"$a\" in -*) ;; *) verb=$a; break;; esac; done\n"
      << "if [ -f \"$dir/$verb.out\" ]; then cat \"$dir/$verb.out\"; fi\n"
      << "if [ -f \"$dir/$verb.rc\" ]; then exit \"$(cat \"$dir/$verb.rc\")\"; fi\n"
      << "exit 0\n";
  // Closed before anyone runs the script, since its text may still sit in the stream's buffer.
  out.close();
  chmod(script.c_str(), 0755);
}

void FakeControlTool::Answer(const std::string& verb, const std::string& output,
                             int exit_code) const {
  std::ofstream(state_dir_ + "/" + verb + ".out") << output;
  std::ofstream(state_dir_ + "/" + verb + ".rc") << exit_code << "\n";
}

std::vector<std::vector<std::string>> FakeControlTool::Calls() const {
  std::vector<std::vector<std::string>> calls;
  std::istringstream in(ReadAll(state_dir_ + "/calls"));
  std::string line;
  while (std::getline(in, line)) {
    std::vector<std::string> args;
    std::string arg;
    for (char c : line) {
      // The script ends every argument with this byte, so spaces need no quoting and empty
      // arguments survive: the log line for "-q" and "" holds two separators and gives two
      // entries.
      if (c == '\037') {
        args.push_back(arg);
        arg.clear();
      } else {
        arg += c;
      }
    }
    calls.push_back(args);
  }
  return calls;
}

}  // namespace plovex::testing
