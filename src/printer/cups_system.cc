#include "printer/cups_system.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <utility>

#include "common/file_util.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/user_dirs.h"

namespace plovex::printer {
namespace {

constexpr std::string_view kDefaultPrefix = "system default destination:";
constexpr std::string_view kPrinterPrefix = "printer ";

bool EqualsA4(std::string_view media) {
  return media.size() == 2 && (media[0] == 'a' || media[0] == 'A') && media[1] == '4';
}

}  // namespace

Result<std::string> DefaultSpoolDir() {
  Result<std::string> cache = UserCacheDir();
  if (!cache.ok()) return cache.status();
  return *cache + "/Plovex/PrintAgent/spool";
}

Result<SpoolFile> CreateSpoolFile(const std::string& dir) {
  if (Status s = MakeDirs(dir, 0700); !s.ok()) return s;
  std::string path = dir + "/plovex-print-XXXXXX";
  // mkstemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("createtemp", dir + "/plovex-print-*", errno);
  return SpoolFile{fd, std::move(path)};
}

std::vector<Info> ParseLpstatOutput(std::string_view text) {
  std::vector<Info> printers;
  std::string default_name;
  for (const std::string& raw : SplitString(text, '\n')) {
    std::string line = TrimSpace(raw);
    if (HasPrefix(line, kDefaultPrefix)) {
      default_name = TrimSpace(std::string_view(line).substr(kDefaultPrefix.size()));
    } else if (HasPrefix(line, kPrinterPrefix)) {
      std::vector<std::string> fields = Fields(line);
      if (fields.size() >= 2) printers.push_back(DiscoveredInfo(fields[1]));
    }
  }
  if (!default_name.empty()) {
    for (Info& p : printers) p.IsDefault = p.Name == default_name;
  }
  return printers;
}

std::vector<std::string> LpArguments(const std::string& printer_id, const std::string& content_type,
                                     int copies, const std::string& media,
                                     const std::string& spool_path) {
  std::vector<std::string> args;
  if (!printer_id.empty()) {
    args.push_back("-d");
    args.push_back(printer_id);
  }
  if (copies > 1) {
    args.push_back("-n");
    args.push_back(std::to_string(copies));
  }
  if (content_type == "pdf") {
    args.push_back("-o");
    args.push_back("fit-to-page");
    if (EqualsA4(media)) {
      args.push_back("-o");
      args.push_back("media=a4");
    }
  } else {
    args.push_back("-o");
    args.push_back("raw");
  }
  args.push_back(spool_path);
  return args;
}

Result<std::vector<Info>> CupsSystem::List(const Context& ctx) {
  ProcessResult run = RunProcess(ctx, {"lpstat", "-p", "-d"});
  if (!run.status.ok() && run.output.empty()) return run.status.Wrap("lpstat");
  return ParseLpstatOutput(run.output);
}

Status CupsSystem::Print(const Context& ctx, const std::string& printer_id,
                         const std::string& content_type, std::string_view payload, int copies,
                         const std::string& media) {
  if (!IsContentType(content_type)) {
    return Status::Error("unsupported content type " + Quote(content_type), Code::kInvalidArgument);
  }
  std::string dir = spool_dir_;
  if (dir.empty()) {
    Result<std::string> d = DefaultSpoolDir();
    if (!d.ok()) return d.status();
    dir = *d;
  }
  Result<SpoolFile> file = CreateSpoolFile(dir);
  if (!file.ok()) return file.status();
  const std::string path = file->path;
  // The spool file goes away on every way out from here.
  struct Remover {
    const std::string& path;
    ~Remover() { ::unlink(path.c_str()); }
  } remover{path};

  Status written = WriteAll(file->fd, payload, path);
  int closed = ::close(file->fd);
  int close_errno = errno;
  if (!written.ok()) return written;
  if (closed != 0) return ErrnoStatus("close", path, close_errno);

  std::vector<std::string> argv = {"lp"};
  for (std::string& a : LpArguments(printer_id, content_type, copies, media, path)) {
    argv.push_back(std::move(a));
  }
  ProcessResult run = RunProcess(ctx, argv);
  if (!run.status.ok()) return run.status.Wrap("lp: " + TrimSpace(run.output));
  return Status::OK();
}

}  // namespace plovex::printer
