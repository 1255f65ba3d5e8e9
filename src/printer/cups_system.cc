#include "printer/cups_system.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "common/file_util.h"
#include "common/process.h"
#include "common/strings.h"
#include "common/user_dirs.h"
#include "common/utf8.h"
#include "printer/cups_locale.h"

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

// The caller owns the open descriptor and the file, and must close the one and remove the other.
// mkostemp writes the chosen name over the X's in path, so path names the real file afterwards;
// O_CLOEXEC keeps the descriptor out of programs started meanwhile.
Result<SpoolFile> CreateSpoolFile(const std::string& dir) {
  if (Status s = MakeDirs(dir, 0700); !s.ok()) return s;
  std::string path = dir + "/plovex-print-XXXXXX";
  // mkstemp creates the file exclusively with mode 0600.
  int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd < 0) return ErrnoStatus("createtemp", dir + "/plovex-print-*", errno);
  return SpoolFile{fd, std::move(path)};
}

// A line "printer Office is idle" gives a printer named Office. The default is applied after the
// loop because its line may follow the printers it refers to; without such a line the flags stay
// as DiscoveredInfo set them.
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
    for (Info& p : printers) p.is_default = p.name == default_name;
  }
  return printers;
}

std::vector<std::string> LpArguments(const std::string& printer_id, const std::string& content_type,
                                     int copies, const std::string& media,
                                     const std::string& spool_path, const std::string& title,
                                     const std::string& queue_media, const std::string& sides) {
  std::vector<std::string> args;
  if (!printer_id.empty()) {
    args.push_back("-d");
    args.push_back(printer_id);
  }
  if (copies > 1) {
    args.push_back("-n");
    args.push_back(std::to_string(copies));
  }
  if (!title.empty()) {
    args.push_back("-t");
    args.push_back(title);
  }
  if (content_type == "pdf") {
    args.push_back("-o");
    args.push_back("fit-to-page");
    if (EqualsA4(media)) {
      args.push_back("-o");
      args.push_back("media=a4");
    } else if (!queue_media.empty()) {
      args.push_back("-o");
      args.push_back("media=" + queue_media);
    }
    if (!sides.empty()) {
      args.push_back("-o");
      args.push_back("sides=" + sides);
    }
  } else {
    args.push_back("-o");
    args.push_back("raw");
  }
  args.push_back(spool_path);
  return args;
}

// "request id is Front-Desk-42 (1 file(s))" gives queue Front-Desk and job 42: the last dash
// splits, since a queue name may hold dashes itself. When the phrase, the name or a purely numeric
// id is lacking, the result comes back as constructed.
Handover ParseLpRequestId(std::string_view output) {
  constexpr std::string_view kRequestId = "request id is ";
  Handover out;
  const size_t at = output.find(kRequestId);
  if (at == std::string_view::npos) return out;
  std::string_view rest = output.substr(at + kRequestId.size());
  std::string_view token = rest.substr(0, rest.find_first_of(" \t\r\n"));
  const size_t dash = token.rfind('-');
  if (dash == std::string_view::npos || dash == 0 || dash + 1 == token.size()) return out;
  int64_t id = 0;
  for (char c : token.substr(dash + 1)) {
    // Checked before multiplying: up to this bound, id * 10 + 9 still fits in int64_t.
    if (c < '0' || c > '9' || id > (INT64_MAX - 9) / 10) return out;
    id = id * 10 + (c - '0');
  }
  out.queue = std::string(token.substr(0, dash));
  out.job_id = id;
  return out;
}

std::string JobTitle(std::string_view title, std::string_view fallback) {
  constexpr size_t kMaxTitleBytes = 255;
  std::string out = utf8::Printable(title, kMaxTitleBytes);
  return out.empty() ? utf8::Printable(fallback, kMaxTitleBytes) : out;
}

void DescribeQueue(const PrinterAttributes& attrs, Info* info) {
  info->state = attrs.state;
  info->state_reasons = attrs.state_reasons;
  info->accepting = attrs.accepting;
  info->described = true;
  // CUPS has no raw flag: a queue made without a driver ("-m raw") has this model
  // and, having no PPD, no media.
  info->is_raw = attrs.make_and_model == kRawMakeAndModel && attrs.media.empty();
  if (info->is_raw) {
    info->content_types.assign(std::begin(kRawContentTypes), std::end(kRawContentTypes));
  } else {
    info->content_types.assign(std::begin(kDocumentContentTypes), std::end(kDocumentContentTypes));
  }
  info->media_sizes.clear();
  info->media_names.clear();
  for (const std::string& name : attrs.media) {
    // The bounds of a custom size range are no size to choose.
    if (HasPrefix(name, "custom_min_") || HasPrefix(name, "custom_max_")) continue;
    std::optional<MediaInfo> media = DescribeMedia(name);
    if (!media || std::find(info->media_sizes.begin(), info->media_sizes.end(), media->label) !=
                      info->media_sizes.end()) {
      continue;
    }
    info->media_sizes.push_back(media->label);
    info->media_names.push_back(name);
  }
  info->duplex = attrs.duplex_supported;
}

Result<std::vector<Info>> CupsSystem::List(const Context& ctx) {
  // Whether the scheduler runs is decided by reaching it, never by lpstat's words;
  // it also tells what lpstat cannot.
  std::optional<std::vector<PrinterAttributes>> states;
  if (ipp_) {
    auto got = ipp_->ListPrinters();
    if (got.ok()) {
      states = std::move(*got);
    } else if (got.status().Is(Code::kUnavailable)) {
      return Status::Error(std::string(kPrintingSystemDown), Code::kUnavailable);
    }
  }
  ProcessOptions options;
  options.env_set.push_back(UntranslatedLocaleEnv());
  ProcessResult run = RunProcess(ctx, {"lpstat", "-p", "-d"}, options);
  if (!run.status.ok() && run.output.empty()) return run.status.Wrap("lpstat");
  std::vector<Info> printers = ParseLpstatOutput(run.output);
  if (states) {
    for (Info& info : printers) {
      for (const PrinterAttributes& p : *states) {
        if (p.name == info.id) DescribeQueue(p, &info);
      }
    }
  }
  return printers;
}

Status CupsSystem::Print(const Context& ctx, const std::string& printer_id,
                         const std::string& content_type, std::string_view payload, int copies,
                         const std::string& media) {
  PrintRequest request;
  request.printer_id = printer_id;
  request.content_type = content_type;
  request.copies = copies;
  request.media = media;
  return Submit(ctx, request, payload).status();
}

Result<Handover> CupsSystem::Submit(const Context& ctx, const PrintRequest& request,
                                    std::string_view payload) {
  const std::string& printer_id = request.printer_id;
  const std::string& content_type = request.content_type;
  if (!IsContentType(content_type)) {
    return Status::Error("unsupported content type " + Quote(content_type), Code::kInvalidArgument);
  }
  // The file lp prints: the caller's own when the payload is already in one, else a
  // spool file of ours, which goes away on every way out from here.
  std::string path = request.document;
  struct Remover {
    std::string path;
    ~Remover() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } remover;
  if (path.empty()) {
    std::string dir = spool_dir_;
    if (dir.empty()) {
      Result<std::string> d = DefaultSpoolDir();
      if (!d.ok()) return d.status();
      dir = *d;
    }
    Result<SpoolFile> file = CreateSpoolFile(dir);
    if (!file.ok()) return file.status();
    path = file->path;
    remover.path = path;
    Status written = WriteAll(file->fd, payload, path);
    int closed = ::close(file->fd);
    int close_errno = errno;
    if (!written.ok()) return written;
    if (closed != 0) return ErrnoStatus("close", path, close_errno);
  }

  // A size other than "a4" counts only when it names a media of the queue.
  std::string queue_media;
  if (ipp_ && content_type == "pdf" && !request.media.empty() && !EqualsA4(request.media)) {
    if (auto attrs = ipp_->GetPrinter(printer_id); attrs.ok()) {
      queue_media = MatchMedia(request.media, attrs->media).value_or("");
    }
  }
  std::vector<std::string> argv = {"lp"};
  for (std::string& a : LpArguments(printer_id, content_type, request.copies, request.media, path,
                                    request.title, queue_media, request.sides)) {
    argv.push_back(std::move(a));
  }
  ProcessOptions options;
  options.env_set.push_back(UntranslatedLocaleEnv());
  ProcessResult run = RunProcess(ctx, argv, options);
  if (!run.status.ok()) return run.status.Wrap("lp: " + TrimSpace(run.output));
  Handover handover = ParseLpRequestId(run.output);
  if (handover.job_id == 0) handover.queue = printer_id;
  return handover;
}

}  // namespace plovex::printer
