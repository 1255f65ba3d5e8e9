#include "menubar/menu_lines.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "common/utf8.h"
#include "menubar/texts.h"

namespace plovex::menubar {
namespace {

// Folds a non-object parent, a missing key and a JSON null into nullptr, so callers need a single
// test. The pointer refers into `obj` and holds only while that document lives unchanged.
const json::Value* Member(const json::Value& obj, const char* key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

// The plain text form of a shown value; nothing for types that are not shown.
std::optional<std::string> DisplayText(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_number_integer()) {
    // is_number_integer() is true for unsigned values too; reading those as uint64_t keeps
    // 18446744073709551615 from turning into a negative number.
    return v->is_number_unsigned() ? std::to_string(v->get<uint64_t>())
                                   : std::to_string(v->get<int64_t>());
  }
  if (v->is_number_float()) {
    double d = v->get<double>();
    // A whole number prints through int64_t, so 2.0 shows as "2" while 1.5 stays "1.5". The 1e15
    // bound keeps the cast in range.
    if (std::trunc(d) == d && std::fabs(d) < 1e15) return fmt::format("{}", int64_t(d));
    return fmt::format("{}", d);
  }
  return std::nullopt;
}

int64_t IntegerValue(const json::Value* v) {
  if (v == nullptr || !v->is_number()) return 0;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    return u > uint64_t(std::numeric_limits<int64_t>::max()) ? std::numeric_limits<int64_t>::max()
                                                             : int64_t(u);
  }
  if (v->is_number_integer()) return v->get<int64_t>();
  double d = std::trunc(v->get<double>());
  // The bound sits just below 2^63 (about 9.22e18), because casting a double outside the int64_t
  // range is undefined. 1e300 becomes the maximum.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return int64_t(d);
}

}  // namespace

MenuLines CheckingLines() {
  return {text::kStarting, text::kPairingChecking, text::kPrintersChecking, text::kQueueChecking};
}

MenuLines UnavailableLines() {
  return {text::kAgentUnavailable, text::kPairingUnavailable, text::kPrintersUnavailable,
          text::kQueueUnavailable};
}

HealthReading ReadHealth(const json::Value& document) {
  HealthReading r;

  const json::Value* version = Member(document, "version");
  if (version != nullptr && version->is_string() && !version->get<std::string>().empty()) {
    r.version = version->get<std::string>();
    r.lines.status = fmt::format(text::kRunningVersion, *r.version);
  } else {
    r.lines.status = text::kRunning;
  }

  const json::Value* blocked = Member(document, "lanShareBlocked");
  if (blocked != nullptr && blocked->is_string() && !blocked->get<std::string>().empty()) {
    r.warning = std::string(utf8::Prefix(blocked->get<std::string>(), kMaxWarningBytes));
    r.lines.status = *r.warning;
  }

  const json::Value* code = Member(document, "pairingCode");
  std::optional<std::string> code_text = DisplayText(code);
  if (code_text && !code_text->empty()) {
    int64_t clients = IntegerValue(Member(document, "clientCount"));
    std::string suffix =
        clients < 1 ? std::string() : fmt::format(text::kPairingPairedSuffix, clients);
    r.lines.pairing = fmt::format(text::kPairingCode, *code_text, suffix);
  } else {
    const json::Value* paired = Member(document, "paired");
    bool is_paired = paired != nullptr && paired->is_boolean() && paired->get<bool>();
    r.lines.pairing = is_paired ? text::kPairingPaired : text::kPairingReady;
  }

  if (auto printers = DisplayText(Member(document, "printerCount"))) {
    r.lines.printers = fmt::format(text::kPrintersCount, *printers);
  } else {
    r.lines.printers = text::kPrintersOpenPage;
  }

  const json::Value* queue = Member(document, "queue");
  if (queue != nullptr && !queue->is_object()) queue = nullptr;
  const json::Value* attention = Member(document, "attention");
  if (attention != nullptr && !attention->is_object()) attention = nullptr;
  // The agent's count of jobs that ended without printing, else the queue's failed count.
  const json::Value* failed_jobs =
      attention != nullptr ? Member(*attention, "failedJobs") : nullptr;
  const json::Value* failed = failed_jobs;
  if (failed == nullptr && queue != nullptr) failed = Member(*queue, "failed");
  r.failed_count = IntegerValue(failed);
  if (queue == nullptr) {
    r.lines.queue = text::kQueueOpenPage;
  } else if (failed_jobs == nullptr) {
    r.lines.queue =
        fmt::format(text::kQueueCounts, DisplayText(Member(*queue, "queued")).value_or("0"),
                    DisplayText(Member(*queue, "failed")).value_or("0"));
  } else {
    r.lines.queue =
        fmt::format(text::kQueueQueued, DisplayText(Member(*queue, "queued")).value_or("0"));
    if (r.failed_count == 1) {
      r.lines.queue += text::kQueueOneNeedsAttention;
    } else if (r.failed_count > 1) {
      r.lines.queue += fmt::format(text::kQueueNeedAttention, r.failed_count);
    }
  }

  if (const json::Value* count = Member(document, "printerCount"); count && count->is_number()) {
    r.printer_count = IntegerValue(count);
  }
  if (attention != nullptr) {
    const json::Value* printers = Member(*attention, "printers");
    if (printers != nullptr && printers->is_array()) {
      for (const json::Value& entry : *printers) {
        const json::Value* id = Member(entry, "id");
        const json::Value* reasons = Member(entry, "reasons");
        if (id == nullptr || !id->is_string() || reasons == nullptr || !reasons->is_array())
          continue;
        PrinterNeed need;
        need.id = id->get<std::string>();
        const json::Value* name = Member(entry, "name");
        need.name = name != nullptr && name->is_string() && !name->get<std::string>().empty()
                        ? name->get<std::string>()
                        : need.id;
        for (const json::Value& reason : *reasons) {
          if (reason.is_string()) need.reasons.push_back(reason.get<std::string>());
        }
        const json::Value* words = Member(entry, "words");
        if (words != nullptr && words->is_string() && !words->get<std::string>().empty()) {
          need.words = words->get<std::string>();
        } else if (!need.reasons.empty()) {
          need.words = need.reasons.front();
        }
        if (!need.reasons.empty()) r.printers_needing_attention.push_back(std::move(need));
      }
    }
  }
  return r;
}

std::optional<json::Value> ParseHealthBody(std::string_view body) {
  // Checked before parsing, so an oversized body costs no parse. A body of exactly the limit is
  // still parsed.
  if (body.size() > kMaxHealthBodyBytes) return std::nullopt;
  // With exceptions off, malformed input comes back as a discarded value, which the next line must
  // test for.
  json::Value v = json::Value::parse(body, nullptr, /*allow_exceptions=*/false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace plovex::menubar
