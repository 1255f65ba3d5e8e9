#include "printer/tcp_status.h"

#include <algorithm>
#include <array>

#include "common/strings.h"
#include "printer/tcp_connection.h"

namespace plovex::printer {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kZplQuery = "~HS";
constexpr std::string_view kEscPosQuery = "\x10\x04\x01\x10\x04\x02\x10\x04\x04";
// More than a whole "~HS" answer ever holds.
constexpr size_t kMaxAnswer = 512;

struct Reason {
  std::string_view keyword;
  std::string_view zpl_words;
  std::string_view escpos_words;
};
// In the order they are listed: what stops the printer first.
constexpr std::array<Reason, 9> kReasons = {{
    {kReasonUnreachable, "not answering", "not answering"},
    {"media-empty-error", "out of labels", "out of paper"},
    {"marker-supply-empty-error", "ribbon out", "ribbon out"},
    {"cover-open-error", "head open", "cover open"},
    {"offline-error", "offline", "offline"},
    {"other-error", "printer error", "printer error"},
    {"media-low-report", "labels nearly out", "paper nearly out"},
    {"paused-report", "paused", "paused"},
    {"spool-area-full-report", "receive buffer full", "receive buffer full"},
}};

// The comma-separated fields of the `n`th "STX ... ETX" string of `answer` (0-based),
// or nullopt when it is not whole.
std::optional<std::vector<std::string_view>> ZplString(std::string_view answer, int n) {
  size_t at = 0;
  for (int i = 0;; ++i) {
    const size_t stx = answer.find('\x02', at);
    if (stx == std::string_view::npos) return std::nullopt;
    const size_t etx = answer.find('\x03', stx + 1);
    if (etx == std::string_view::npos) return std::nullopt;
    if (i == n) {
      std::vector<std::string_view> fields;
      std::string_view body = answer.substr(stx + 1, etx - stx - 1);
      for (;;) {
        const size_t comma = body.find(',');
        fields.push_back(body.substr(0, comma));
        if (comma == std::string_view::npos) break;
        body.remove_prefix(comma + 1);
      }
      return fields;
    }
    at = etx + 1;
  }
}

// A flag field: "0" or "1".
std::optional<bool> Flag(std::string_view field) {
  if (field == "0") return false;
  if (field == "1") return true;
  return std::nullopt;
}

// A DLE EOT answer byte: bits 1 and 4 set, bits 0 and 7 clear.
bool IsStatusByte(uint8_t b) { return (b & 0x93) == 0x12; }

// The entry of `keyword` in kReasons, or kReasons.end() (after every entry).
decltype(kReasons)::const_iterator Known(std::string_view keyword) {
  return std::find_if(kReasons.begin(), kReasons.end(),
                      [&](const Reason& known) { return known.keyword == keyword; });
}

// Puts `reasons` in the listed order.
void Order(std::vector<std::string>* reasons) {
  std::stable_sort(reasons->begin(), reasons->end(),
                   [](const std::string& a, const std::string& b) { return Known(a) < Known(b); });
}

}  // namespace

std::optional<TcpLanguage> StatusLanguageFor(std::string_view content_type) {
  if (content_type == "zpl") return TcpLanguage::kZpl;
  if (content_type == "escpos") return TcpLanguage::kEscPos;
  return std::nullopt;
}

std::string_view LanguageName(TcpLanguage language) {
  return language == TcpLanguage::kZpl ? "zpl" : "escpos";
}

bool TcpPrinterStatus::CanPrint() const {
  return std::none_of(reasons.begin(), reasons.end(),
                      [](const std::string& r) { return HasSuffix(r, "-error"); });
}

std::optional<TcpPrinterStatus> ParseZplHostStatus(std::string_view answer) {
  auto first = ZplString(answer, 0);
  auto second = ZplString(answer, 1);
  if (!first || !second || first->size() < 12 || second->size() < 11) return std::nullopt;
  auto paper_out = Flag((*first)[1]);
  auto paused = Flag((*first)[2]);
  auto buffer_full = Flag((*first)[5]);
  auto head_open = Flag((*second)[2]);
  auto ribbon_out = Flag((*second)[3]);
  if (!paper_out || !paused || !buffer_full || !head_open || !ribbon_out) return std::nullopt;
  TcpPrinterStatus status;
  status.language = TcpLanguage::kZpl;
  if (*paper_out) status.reasons.emplace_back("media-empty-error");
  if (*ribbon_out) status.reasons.emplace_back("marker-supply-empty-error");
  if (*head_open) status.reasons.emplace_back("cover-open-error");
  if (*paused) status.reasons.emplace_back("paused-report");
  if (*buffer_full) status.reasons.emplace_back("spool-area-full-report");
  return status;
}

std::optional<TcpPrinterStatus> ParseEscPosStatus(uint8_t printer, uint8_t offline_cause,
                                                  uint8_t paper) {
  if (!IsStatusByte(printer) || !IsStatusByte(offline_cause) || !IsStatusByte(paper)) {
    return std::nullopt;
  }
  TcpPrinterStatus status;
  status.language = TcpLanguage::kEscPos;
  const bool paper_end = (offline_cause & 0x20) != 0 || (paper & 0x60) != 0;
  const bool cover_open = (offline_cause & 0x04) != 0;
  const bool error = (offline_cause & 0x40) != 0;
  const bool feeding = (offline_cause & 0x08) != 0;
  if (paper_end) status.reasons.emplace_back("media-empty-error");
  if (cover_open) status.reasons.emplace_back("cover-open-error");
  if (error) status.reasons.emplace_back("other-error");
  if ((printer & 0x08) != 0 && !paper_end && !cover_open && !error && !feeding) {
    status.reasons.emplace_back("offline-error");
  }
  if ((paper & 0x0c) != 0 && !paper_end) status.reasons.emplace_back("media-low-report");
  return status;
}

std::string StatusMessage(TcpLanguage language, std::string_view place,
                          const std::vector<std::string>& reasons) {
  std::string text = language == TcpLanguage::kZpl ? "Label printer at " : "Receipt printer at ";
  text += place;
  text += ": ";
  if (reasons.empty()) return text + "ready";
  std::vector<std::string> ordered = reasons;
  Order(&ordered);
  for (size_t i = 0; i < ordered.size(); ++i) {
    if (i > 0) text += ", ";
    const auto it = Known(ordered[i]);
    if (it == kReasons.end()) {
      text += ordered[i];
    } else {
      text += language == TcpLanguage::kZpl ? it->zpl_words : it->escpos_words;
    }
  }
  return text;
}

TcpStatusReply QueryTcpPrinterStatus(const Context& ctx, const TcpDestination& destination,
                                     TcpLanguage language, std::chrono::milliseconds timeout,
                                     const TcpGuard& guard) {
  using Outcome = TcpStatusReply::Outcome;
  TcpStatusReply reply;
  const Clock::time_point deadline = Clock::now() + timeout;
  TcpConnection connection(ctx);
  // Once reached, any failure but the job's own end is the printer's silence.
  auto failed = [&](Status error) {
    reply.outcome = ctx.Done() ? Outcome::kNotReached : Outcome::kSilent;
    reply.error = ctx.Done() ? std::move(error)
                             : Status::Error("printer at " + destination.Place() +
                                                 " did not answer the status query",
                                             Code::kDeadlineExceeded);
    return reply;
  };
  if (Status s = connection.Dial(destination, guard, deadline); !s.ok()) {
    reply.error = std::move(s);
    return reply;
  }
  const std::string_view query = language == TcpLanguage::kZpl ? kZplQuery : kEscPosQuery;
  if (Status s = connection.Write(query, deadline); !s.ok()) return failed(std::move(s));
  std::string answer;
  char buffer[kMaxAnswer];
  for (;;) {
    Result<size_t> got = connection.ReadSome(buffer, sizeof buffer, deadline);
    if (!got.ok()) return failed(got.status());
    answer.append(buffer, *got);
    std::optional<TcpPrinterStatus> status;
    if (language == TcpLanguage::kZpl) {
      status = ParseZplHostStatus(answer);
      // Two whole strings that do not read as a host status, or too much: no answer.
      if (!status && (ZplString(answer, 1) || answer.size() > kMaxAnswer)) {
        return failed(Status::Error("not a host status"));
      }
    } else if (answer.size() >= 3) {
      status = answer.size() == 3 ? ParseEscPosStatus(static_cast<uint8_t>(answer[0]),
                                                      static_cast<uint8_t>(answer[1]),
                                                      static_cast<uint8_t>(answer[2]))
                                  : std::nullopt;
      if (!status) return failed(Status::Error("not a real-time status"));
    }
    if (status) {
      reply.outcome = Outcome::kAnswered;
      reply.status = std::move(*status);
      return reply;
    }
  }
}

}  // namespace plovex::printer
