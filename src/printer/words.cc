#include "printer/words.h"

#include <algorithm>
#include <cctype>

#include "common/strings.h"

namespace plovex::printer {
namespace {

enum Kind : unsigned {
  kPlain = 0,
  kAttention = 1,  // a person must act before the printer prints
  kRefusal = 2,    // the document was refused
};

struct Reason {
  std::string_view keyword;  // without suffix
  std::string_view words;    // empty: routine
  unsigned kind = kPlain;
};

// Every IPP state reason keyword the agent puts in words: printer-state-reasons
// (RFC 8011, PWG 5100.x, CUPS) first, then job-state-reasons.
constexpr Reason kReasons[] = {
    // Printers.
    {"none", ""},
    {"other", "the printer reports a problem"},
    {"media-empty", "out of paper", kAttention},
    {"media-needed", "needs paper", kAttention},
    {"media-low", "paper low"},
    {"media-jam", "paper jam", kAttention},
    {"input-tray-missing", "a paper tray is missing", kAttention},
    {"output-tray-missing", "the output tray is missing"},
    {"output-area-almost-full", "the output tray is almost full"},
    {"output-area-full", "the output tray is full", kAttention},
    {"door-open", "a door is open", kAttention},
    {"cover-open", "the cover is open", kAttention},
    {"interlock-open", "a door is open", kAttention},
    {"toner-low", "toner low"},
    {"toner-empty", "out of toner", kAttention},
    {"marker-supply-low", "ink or toner low"},
    {"marker-supply-empty", "out of ink or toner", kAttention},
    {"marker-waste-almost-full", "the waste container is almost full"},
    {"marker-waste-full", "the waste container is full", kAttention},
    {"developer-low", "developer low"},
    {"developer-empty", "out of developer"},
    {"opc-near-eol", "the drum is nearly worn out"},
    {"opc-life-over", "the drum needs replacing"},
    {"fuser-under-temp", "warming up"},
    {"fuser-over-temp", "the printer is too hot"},
    {"offline", "the printer is offline", kAttention},
    {"shutdown", "the printer is switched off", kAttention},
    {"timed-out", "the printer is not answering"},
    {"connecting-to-device", "connecting to the printer"},
    {"paused", "the queue is paused", kAttention},
    {"moving-to-paused", "the queue is pausing"},
    {"stopping", "the printer is stopping"},
    {"stopped-partly", "the printer is partly stopped"},
    {"spool-area-full", "the print queue is full"},
    {"hold-new-jobs", "new jobs are held"},
    {"cups-missing-filter", "the print queue cannot convert documents for this printer"},
    {"cups-insecure-filter", "the print queue's printer driver is not trusted"},
    {"cups-waiting-for-job-completed", ""},
    // Jobs.
    {"job-incoming", ""},
    {"job-data-insufficient", ""},
    {"job-outgoing", ""},
    {"job-queued", ""},
    {"job-queued-for-marker", ""},
    {"job-transforming", ""},
    {"job-interpreting", ""},
    {"job-printing", ""},
    {"job-fetchable", ""},
    {"job-restartable", ""},
    {"job-suspended", ""},
    {"job-hold-until-specified", ""},
    {"job-canceled-by-user", ""},
    {"job-canceled-by-operator", ""},
    {"job-canceled-at-device", "cancelled at the printer"},
    {"aborted-by-system", ""},
    {"processing-to-stop-point", ""},
    {"job-completed-successfully", ""},
    {"job-completed-with-warnings", "the printer reported warnings"},
    {"job-completed-with-errors", "the printer reported errors"},
    {"printer-stopped", "the queue is paused"},
    {"printer-stopped-partly", "the printer is partly stopped"},
    {"resources-are-not-ready", "the printer is not ready"},
    {"service-off-line", "the printer is offline"},
    {"queued-in-device", "waiting in the printer"},
    {"submission-interrupted", "the document was not sent whole"},
    {"job-held-for-review", "held for review"},
    {"job-password-wait", "waiting for a password"},
    {"cups-held-for-authentication", "waiting for a password"},
    {"job-gone", "the print queue no longer has this job"},
    {"unsupported-document-format", "the printer does not take this kind of document", kRefusal},
    {"document-format-error", "the printer could not read this document", kRefusal},
    {"document-unprintable-error", "the printer could not print this document", kRefusal},
    {"document-access-error", "the document could not be read", kRefusal},
    {"document-password-error", "the document is protected by a password", kRefusal},
    {"document-permission-error", "the document may not be printed", kRefusal},
    {"document-security-error", "the document's security settings forbid printing", kRefusal},
    {"unsupported-compression", "the printer does not take this compression", kRefusal},
    {"compression-error", "the document's compression is damaged", kRefusal},
};

const Reason* Exact(std::string_view keyword) {
  for (const Reason& r : kReasons) {
    if (r.keyword == keyword) return &r;
  }
  return nullptr;
}

// The entry of `reason`, looked up as it is ("document-format-error"), else without
// its suffix ("media-empty-error").
const Reason* Find(std::string_view reason) {
  if (const Reason* r = Exact(reason)) return r;
  for (std::string_view suffix : {"-error", "-warning", "-report"}) {
    if (HasSuffix(reason, suffix)) return Exact(reason.substr(0, reason.size() - suffix.size()));
  }
  return nullptr;
}

bool IsPaused(const std::string& reason) { return Find(reason) == Exact("paused"); }

// Socket errors as the TCP road reports them, in words.
struct SocketWords {
  std::string_view error;
  std::string_view words;
};
constexpr SocketWords kSocketWords[] = {
    {"connection refused", "the printer refused the connection"},
    {"no route to host", "the printer cannot be reached"},
    {"network is unreachable", "the printer cannot be reached"},
    {"host is unreachable", "the printer cannot be reached"},
    {"host is down", "the printer cannot be reached"},
    {"connection reset by peer", "the printer closed the connection"},
    {"broken pipe", "the printer closed the connection"},
    {"context deadline exceeded", "the printer did not answer in time"},
    {"operation was canceled", "cancelled"},
};

std::string_view StripPrefix(std::string_view text, std::string_view prefix) {
  if (HasPrefix(text, prefix)) text.remove_prefix(prefix.size());
  return text;
}

// "dial tcp ADDRESS: cause", "write tcp LOCAL->REMOTE: cause": the cause, in words.
std::optional<std::string> SocketFailure(std::string_view error) {
  std::string_view verb;
  for (std::string_view v : {"dial tcp", "write tcp", "read tcp"}) {
    if (HasPrefix(error, v)) verb = v;
  }
  if (verb.empty()) return std::nullopt;
  std::string_view rest = error.substr(verb.size());
  const size_t colon = rest.find(": ");
  if (colon == std::string_view::npos) return std::string(error);
  std::string_view cause =
      StripPrefix(StripPrefix(rest.substr(colon + 2), "connect: "), "socket: ");
  if (cause == "i/o timeout") {
    return std::string(verb == "dial tcp" ? "the printer did not answer"
                                          : "the printer stopped taking data");
  }
  for (const SocketWords& w : kSocketWords) {
    if (cause == w.error) return std::string(w.words);
  }
  return std::string(cause);
}

std::string LowerFirst(std::string text) {
  // Only a capital that starts a word of letters ("The printer"), not an
  // abbreviation ("IPP", "USB").
  if (text.size() >= 2 && std::isupper(static_cast<unsigned char>(text[0])) &&
      std::islower(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

}  // namespace

std::string ReasonWords(std::string_view reason) {
  if (const Reason* r = Find(reason)) return std::string(r->words);
  return std::string(reason);
}

std::string ReasonsWords(const std::vector<std::string>& reasons) {
  std::vector<std::string> phrases;
  for (const std::string& reason : reasons) {
    std::string words = ReasonWords(reason);
    if (words.empty()) continue;
    if (std::find(phrases.begin(), phrases.end(), words) == phrases.end()) {
      phrases.push_back(std::move(words));
    }
  }
  std::string out;
  for (const std::string& p : phrases) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

bool NeedsAttention(std::string_view reason) {
  const Reason* r = Find(reason);
  return r != nullptr && (r->kind & kAttention) != 0;
}

bool IsRefusal(std::string_view reason) {
  const Reason* r = Find(reason);
  return r != nullptr && (r->kind & kRefusal) != 0;
}

bool AnyRefusal(const std::vector<std::string>& reasons) {
  return std::any_of(reasons.begin(), reasons.end(),
                     [](const std::string& r) { return IsRefusal(r); });
}

std::string Capitalized(std::string_view phrase) {
  std::string out(phrase);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

std::optional<PrinterWords> WordsOf(const Info& info) {
  if (info.state.empty()) return std::nullopt;
  PrinterWords w;
  const bool paused = std::any_of(info.state_reasons.begin(), info.state_reasons.end(), IsPaused);
  if (!info.accepting) {
    w.label = "Not accepting jobs";
  } else if (info.state == "idle") {
    w.label = "Ready";
  } else if (info.state == "processing") {
    w.label = "Printing";
  } else if (info.state == "stopped") {
    w.label = paused ? "Paused" : "Stopped";
  } else {
    w.label = info.state;
  }
  std::vector<std::string> reasons;
  for (const std::string& r : info.state_reasons) {
    if (paused && w.label == "Paused" && IsPaused(r)) continue;
    reasons.push_back(r);
  }
  std::string why = ReasonsWords(reasons);
  w.text = why.empty() ? w.label : w.label + ": " + why;
  w.attention =
      !info.accepting || std::any_of(info.state_reasons.begin(), info.state_reasons.end(),
                                     [](const std::string& r) { return NeedsAttention(r); });
  return w;
}

json::Value ToJson(const PrinterWords& words) {
  json::Value v = json::Value::object();
  v["label"] = words.label;
  v["text"] = words.text;
  if (words.attention) v["attention"] = true;
  return v;
}

std::string FailureWords(std::string_view error) {
  std::string text;
  if (auto socket = SocketFailure(error)) {
    text = std::move(*socket);
  } else if (HasPrefix(error, "lp: ")) {
    // "lp: " + lp's own output ("lp: Error - ...") + ": exit status N".
    std::string_view rest = error;
    while (HasPrefix(rest, "lp: ")) rest.remove_prefix(4);
    rest = StripPrefix(rest, "Error - ");
    rest = StripPrefix(rest, "error - ");
    const size_t status = rest.rfind(": exit status ");
    if (status != std::string_view::npos) rest = rest.substr(0, status);
    if (HasPrefix(rest, ": ")) rest.remove_prefix(2);  // lp said nothing
    if (rest == "signal: killed") rest = "the print queue did not answer in time";
    text = std::string(rest);
  } else {
    text = std::string(error);
  }
  text = TrimSpace(text);
  while (!text.empty() && text.back() == '.') text.pop_back();
  return LowerFirst(std::move(text));
}

}  // namespace plovex::printer
