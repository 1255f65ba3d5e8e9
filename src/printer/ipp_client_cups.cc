// IppClient on libcups: one connection per call to the scheduler cupsServer()
// names (CUPS_SERVER, else client.conf, else the local socket).

#include <cups/cups.h>
#include <sys/socket.h>

#include <iterator>
#include <memory>
#include <string_view>

#include "common/utf8.h"
#include "printer/ipp_client.h"

namespace plovex::printer {
namespace {

// Deleter for HttpPtr, so a connection opened by Connect is closed on each return path of the
// caller, early error returns included.
struct HttpCloser {
  void operator()(http_t* http) const { httpClose(http); }
};
using HttpPtr = std::unique_ptr<http_t, HttpCloser>;

// Deleter for the responses that Do hands out. Requests stay raw pointers because sending them
// already frees them; wrapping one in IppPtr as well would free it twice.
struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppPtr = std::unique_ptr<ipp_t, IppDeleter>;

constexpr const char* kPrinterAttributes[] = {
    "printer-name",           "printer-state",
    "printer-state-reasons",  "printer-is-accepting-jobs",
    "printer-make-and-model", "media-supported",
    "sides-supported",        "media-default",
    "color-supported",        "document-format-supported",
};
constexpr int kListedAttributes = 7;  // the first ones: what the listing shows
constexpr size_t kMaxMessageBytes = 255;

constexpr const char* kJobAttributes[] = {"job-id", "job-state", "job-state-reasons",
                                          "job-printer-uri", "job-printer-state-message"};

// The queue name of a printer URI ("ipp://localhost/printers/Office" -> "Office",
// also "/classes/NAME"); empty when the URI names none.
std::string QueueOfUri(const char* uri) {
  char scheme[32], user[256], host[256], resource[1024];
  int port = 0;
  if (httpSeparateURI(HTTP_URI_CODING_ALL, uri, scheme, sizeof(scheme), user, sizeof(user), host,
                      sizeof(host), &port, resource, sizeof(resource)) < HTTP_URI_STATUS_OK) {
    return "";
  }
  const std::string_view path = resource;
  for (std::string_view prefix : {"/printers/", "/classes/"}) {
    if (path.substr(0, prefix.size()) == prefix && path.size() > prefix.size()) {
      return std::string(path.substr(prefix.size()));
    }
  }
  return "";
}

// Maps the IPP enum to the words used in the JSON. Another value gives "", which InfoToJson takes
// as "state not known" and then leaves out the state members.
std::string PrinterState(int state) {
  switch (state) {
    case IPP_PSTATE_IDLE:
      return "idle";
    case IPP_PSTATE_PROCESSING:
      return "processing";
    case IPP_PSTATE_STOPPED:
      return "stopped";
  }
  return "";
}

// As PrinterState, for jobs: a value outside the listed ones gives "" rather than an error.
std::string JobState(int state) {
  switch (state) {
    case IPP_JSTATE_PENDING:
      return "pending";
    case IPP_JSTATE_HELD:
      return "held";
    case IPP_JSTATE_PROCESSING:
      return "processing";
    case IPP_JSTATE_STOPPED:
      return "stopped";
    case IPP_JSTATE_CANCELED:
      return "canceled";
    case IPP_JSTATE_ABORTED:
      return "aborted";
    case IPP_JSTATE_COMPLETED:
      return "completed";
  }
  return "";
}

// The attribute's string values ("none" left out when `skip_none`).
std::vector<std::string> Strings(ipp_attribute_t* attr, bool skip_none) {
  std::vector<std::string> out;
  for (int i = 0; i < ippGetCount(attr); ++i) {
    const char* v = ippGetString(attr, i, nullptr);
    // A value that isn't a string comes back as null and is skipped. IPP reports the absence of
    // reasons as the single keyword "none", so with `skip_none` the values {"none"} become an
    // empty list.
    if (v == nullptr || (skip_none && std::string_view(v) == "none")) continue;
    out.emplace_back(v);
  }
  return out;
}

// Fills `p` from one attribute of a printer group.
void ReadPrinterAttribute(ipp_attribute_t* attr, PrinterAttributes* p) {
  const std::string_view name = ippGetName(attr);
  if (name == "printer-name") {
    const char* v = ippGetString(attr, 0, nullptr);
    p->name = v ? v : "";
  } else if (name == "printer-state") {
    p->state = PrinterState(ippGetInteger(attr, 0));
  } else if (name == "printer-state-reasons") {
    p->state_reasons = Strings(attr, true);
  } else if (name == "printer-is-accepting-jobs") {
    p->accepting = ippGetBoolean(attr, 0) != 0;
  } else if (name == "printer-make-and-model") {
    const char* v = ippGetString(attr, 0, nullptr);
    p->make_and_model = v ? v : "";
  } else if (name == "media-supported") {
    p->media = Strings(attr, false);
  } else if (name == "media-default") {
    const char* v = ippGetString(attr, 0, nullptr);
    p->default_media = v ? v : "";
  } else if (name == "color-supported") {
    p->color_supported = ippGetBoolean(attr, 0) != 0;
  } else if (name == "sides-supported") {
    for (const std::string& side : Strings(attr, false)) {
      if (side != "one-sided") p->duplex_supported = true;
    }
  } else if (name == "document-format-supported") {
    p->document_formats = Strings(attr, false);
  }
}

class CupsIppClient final : public IppClient {
 public:
  explicit CupsIppClient(int timeout_ms) : timeout_ms_(timeout_ms) {}

  Result<std::vector<PrinterAttributes>> ListPrinters() override {
    auto http = Connect();
    if (!http.ok()) return http.status();
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  kListedAttributes, nullptr, kPrinterAttributes);
    auto response = Do(http->get(), request);
    if (!response.ok()) return response.status();
    std::vector<PrinterAttributes> out;
    bool in_group = false;
    for (ipp_attribute_t* attr = ippFirstAttribute(response->get()); attr != nullptr;
         attr = ippNextAttribute(response->get())) {
      // The response is one flat list in which a nameless attribute separates two groups. Leaving
      // the printer group clears `in_group`, so the next printer attribute starts a new entry:
      // name, state, separator, name gives two printers. Without this check the second printer
      // would overwrite the first.
      if (ippGetGroupTag(attr) != IPP_TAG_PRINTER || ippGetName(attr) == nullptr) {
        in_group = false;
        continue;
      }
      if (!in_group) out.emplace_back();
      in_group = true;
      ReadPrinterAttribute(attr, &out.back());
    }
    return out;
  }

  Result<PrinterAttributes> GetPrinter(const std::string& queue) override {
    auto http = Connect();
    if (!http.ok()) return http.status();
    ipp_t* request;
    // An empty queue name asks for the default destination, an operation that takes no
    // printer-uri.
    if (queue.empty()) {
      request = ippNewRequest(IPP_OP_CUPS_GET_DEFAULT);
    } else {
      request = ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES);
      char uri[1024];
      // The coding flag percent-encodes the queue name, so "Front desk" becomes
      // "/printers/Front%20desk". The host in the URI only names the object; the connection itself
      // goes where Connect pointed it.
      httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost",
                       ippPort(), "/printers/%s", queue.c_str());
      ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    }
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                  static_cast<int>(std::size(kPrinterAttributes)), nullptr, kPrinterAttributes);
    auto response = Do(http->get(), request);
    if (!response.ok()) return response.status();
    PrinterAttributes p;
    for (ipp_attribute_t* attr = ippFirstAttribute(response->get()); attr != nullptr;
         attr = ippNextAttribute(response->get())) {
      // The response also carries an operation group (charset, language), which must not be read
      // as printer data.
      if (ippGetGroupTag(attr) == IPP_TAG_PRINTER && ippGetName(attr) != nullptr) {
        ReadPrinterAttribute(attr, &p);
      }
    }
    return p;
  }

  Result<std::vector<JobAttributes>> GetJobs(const std::vector<int64_t>& job_ids) override {
    std::vector<JobAttributes> out;
    if (job_ids.empty()) return out;
    auto http = Connect();
    if (!http.ok()) return http.status();
    for (int64_t id : job_ids) {
      ipp_t* request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
      AddJobUri(request, id);
      ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                    static_cast<int>(std::size(kJobAttributes)), nullptr, kJobAttributes);
      JobAttributes job;
      job.job_id = id;
      auto response = Do(http->get(), request);
      if (!response.ok()) {
        if (!response.status().Is(Code::kNotFound)) return response.status();
        job.found = false;
        out.push_back(std::move(job));
        continue;
      }
      if (ipp_attribute_t* a = ippFindAttribute(response->get(), "job-state", IPP_TAG_ENUM)) {
        job.state = JobState(ippGetInteger(a, 0));
      }
      if (ipp_attribute_t* a =
              ippFindAttribute(response->get(), "job-state-reasons", IPP_TAG_KEYWORD)) {
        job.reasons = Strings(a, true);
      }
      if (ipp_attribute_t* a = ippFindAttribute(response->get(), "job-printer-uri", IPP_TAG_URI)) {
        if (const char* uri = ippGetString(a, 0, nullptr)) job.queue = QueueOfUri(uri);
      }
      if (ipp_attribute_t* a =
              ippFindAttribute(response->get(), "job-printer-state-message", IPP_TAG_ZERO)) {
        if (const char* text = ippGetString(a, 0, nullptr)) {
          job.message = utf8::Printable(text, kMaxMessageBytes);
        }
      }
      out.push_back(std::move(job));
    }
    return out;
  }

  // Only the status counts, the response body is not read. A job unknown to the scheduler comes
  // back as kNotFound from Do.
  Status CancelJob(int64_t job_id) override {
    auto http = Connect();
    if (!http.ok()) return http.status();
    ipp_t* request = ippNewRequest(IPP_OP_CANCEL_JOB);
    AddJobUri(request, job_id);
    auto response = Do(http->get(), request);
    return response.status();
  }

 private:
  Result<HttpPtr> Connect() {
    const char* server = cupsServer();
    http_t* http = httpConnect2(server, ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                timeout_ms_, nullptr);
    if (http == nullptr) {
      return Status::Error(
          std::string("cups: cannot reach ") + server + ": " + cupsLastErrorString(),
          Code::kUnavailable);
    }
    // A scheduler that stops answering ends the request instead of holding the caller.
    httpSetTimeout(http, timeout_ms_ / 1000.0, nullptr, nullptr);
    return HttpPtr(http);
  }

  static void AddJobUri(ipp_t* request, int64_t job_id) {
    char uri[256];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", ippPort(),
                     "/jobs/%lld", static_cast<long long>(job_id));
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
  }

  // Sends `request` (consumed) and returns the answer; an IPP error status becomes an
  // error (kNotFound for "not found").
  static Result<IppPtr> Do(http_t* http, ipp_t* request) {
    // cupsDoRequest frees the request even when it fails, so callers must not touch it afterwards.
    // The status and error text are libcups' per-thread "last error" and have to be read before
    // another libcups call replaces them.
    IppPtr response(cupsDoRequest(http, request, "/"));
    const ipp_status_t status = cupsLastError();
    // IPP numbers its success codes from zero, so a success up to this one passes even when the
    // scheduler ignored or substituted attributes. A null response is an error whatever the status
    // says.
    if (response == nullptr || status > IPP_STATUS_OK_CONFLICTING) {
      const Code code = status == IPP_STATUS_ERROR_NOT_FOUND ? Code::kNotFound : Code::kUnknown;
      return Status::Error(std::string("ipp: ") + cupsLastErrorString(), code);
    }
    return response;
  }

  const int timeout_ms_;
};

}  // namespace

// Makes no connection, so an unreachable scheduler shows up only in the first call. The variant
// without libcups defines the same function, so a build can link just one of the two.
std::shared_ptr<IppClient> NewIppClient(int timeout_ms) {
  return std::make_shared<CupsIppClient>(timeout_ms);
}

}  // namespace plovex::printer
