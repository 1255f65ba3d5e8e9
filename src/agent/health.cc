#include "agent/health.h"

#include <algorithm>
#include <map>

#include "agent/net_util.h"
#include "common/host_port.h"
#include "common/ports.h"
#include "common/strings.h"
#include "common/time_format.h"
#include "printer/words.h"
#include "version.h"

namespace plovex::agent {
namespace {

bool Paired(const HealthInputs& in) {
  // A fixed token counts as paired even without a configuration store or any paired client.
  if (in.fixed_token) return true;
  return in.store && in.store->paired;
}

// Top-level members go through a std::map so that they come out in ascending byte
// order; nested records keep their own field order.
json::Value FromMap(std::map<std::string, json::Value> members) {
  json::Value out = json::Value::object();
  // The map was taken by value, so its values can be moved out instead of copied.
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace

std::optional<PrinterAttention> AttentionOf(const printer::Info& info) {
  PrinterAttention out{info.id, info.name, {}, ""};
  for (const std::string& reason : info.state_reasons) {
    if (printer::NeedsAttention(reason)) out.reasons.push_back(reason);
  }
  if (out.reasons.empty()) return std::nullopt;
  out.words = printer::Capitalized(printer::ReasonsWords(out.reasons));
  return out;
}

bool ShowPairingCode(const OriginPolicy& policy, const http::Request& req,
                     std::string_view origin) {
  if (!IsLocalSameUserPeer(req)) return false;
  if (origin.empty()) return true;  // a program of the user's (the tray), not a page
  if (origin == "null") return false;
  return IsOwnOrigin(req, origin) || policy.InStartupList(origin);
}

config::PairBucket PairBucketFor(const OriginPolicy& policy, const http::Request& req,
                                 std::string_view origin) {
  if (std::string peer = PeerKey(req); !peer.empty()) return {"peer " + peer, false};
  if (ShowPairingCode(policy, req, origin)) return {"loopback", true};
  return {"loopback, other origins", false};
}

std::vector<std::string> LanHttpURLs(const std::vector<std::string>& ips, std::string_view listen) {
  std::string port = std::to_string(kAgentPort);
  std::string host = TrimSpace(listen);  // an address without a port is a host
  if (auto hp = SplitHostPort(listen); hp.ok()) {
    host = hp->host;
    if (!hp->port.empty()) port = hp->port;
  }
  const bool wildcard = IsWildcardHost(host);
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    if (wildcard || ip == host) out.push_back("http://" + JoinHostPort(ip, port));
  }
  return out;
}

std::vector<std::string> LanHttpsURLs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back("https://" + JoinHostPort(ip, plovex::kLanHttpsPort));
  return out;
}

json::Value ListOrNull(std::vector<std::string> items) {
  if (items.empty()) return nullptr;
  return json::Value(std::move(items));
}

std::string FallbackStoreMessage(std::string_view path) {
  return "fall-back job store in use (" + std::string(path) +
         "): it is not durable and may be lost";
}

json::Value BuildHealth(const HealthInputs& in) {
  std::map<std::string, json::Value> m;
  m["agent"] = kAgentName;
  if (in.show_pairing_code) {
    json::Value attention = json::Value::object();
    attention["failedJobs"] = in.queue ? in.unseen_failed_jobs : 0;
    json::Value printers = json::Value::array();
    for (const PrinterAttention& p : in.printer_attention) {
      json::Value entry = json::Value::object();
      entry["id"] = p.id;
      entry["name"] = p.name;
      entry["reasons"] = p.reasons;
      entry["words"] = p.words;
      printers.push_back(std::move(entry));
    }
    attention["printers"] = std::move(printers);
    int64_t waiting = 0;
    json::Value waiting_printers = json::Value::array();
    for (const HealthInputs::WaitingPrinter& p : in.waiting_printers) {
      waiting += p.jobs;
      json::Value entry = json::Value::object();
      entry["address"] = p.address;
      entry["reasons"] = p.reasons;
      entry["message"] = p.message;
      entry["jobs"] = p.jobs;
      waiting_printers.push_back(std::move(entry));
    }
    attention["waitingJobs"] = waiting;
    attention["waitingPrinters"] = std::move(waiting_printers);
    m["attention"] = std::move(attention);
  }
  m["clientCount"] = in.store ? in.store->client_count : 0;
  json::Value features = json::Value::array();
  for (std::string_view f : kFeatures) features.push_back(std::string(f));
  m["features"] = std::move(features);
  // The LAN addresses go to the same callers as the pairing code: a foreign page or
  // another device learns nothing about this computer's network from them.
  if (in.show_pairing_code) {
    m["lanHttpURLs"] = ListOrNull(LanHttpURLs(in.lan_ipv4s, in.listen));
    m["lanHttpsURLs"] = ListOrNull(LanHttpsURLs(in.lan_ipv4s));
  } else {
    m["lanHttpURLs"] = nullptr;
    m["lanHttpsURLs"] = nullptr;
  }
  m["lanHttpsPort"] = std::to_string(plovex::kLanHttpsPort);
  if (!in.port_conflict.empty()) m["lanShareBlocked"] = in.port_conflict;
  m["lanShareEnabled"] = in.store && in.store->lan_share_enabled;
  m["listen"] = in.listen;
  m["paired"] = Paired(in);
  if (in.store && in.show_pairing_code) m["pairingCode"] = in.store->pairing_code;
  m["platform"] = kPlatform;
  if (in.printer_count && *in.printer_count > 0) m["printerCount"] = *in.printer_count;
  if (in.queue) m["queue"] = jobs::ToJson(*in.queue);
  if (in.relay && in.relay->is_object()) {
    m["relay"] = *in.relay;
  } else {
    json::Value relay = json::Value::object();
    relay["active"] = false;
    relay["consecutiveFailures"] = 0;
    m["relay"] = std::move(relay);
  }
  m["status"] = "ok";
  m["version"] = kVersion;
  return FromMap(std::move(m));
}

json::Value BuildSupport(std::vector<jobs::JobRecord> failed,
                         const std::vector<std::string>& log_tail) {
  // Sorting has to come before the cut below, or the records kept would depend on the order in
  // which they were passed in.
  std::sort(failed.begin(), failed.end(), [](const jobs::JobRecord& a, const jobs::JobRecord& b) {
    return a.status.updated_at > b.status.updated_at;
  });
  // The size test is needed because resize also grows a vector: 3 records would be padded with 17
  // empty ones, while 25 are cut to the 20 newest.
  if (failed.size() > kSupportFailedJobs) failed.resize(kSupportFailedJobs);
  json::Value jobs = json::Value::array();
  for (const jobs::JobRecord& r : failed) {
    json::Value j = json::Value::object();
    j["id"] = r.job.id;
    // A "tcp" job is identified by its network address, all others by their printer id.
    j["printer"] = r.job.destination == "tcp" ? r.job.address : r.job.printer_id;
    j["error"] = r.status.error;
    j["time"] = FormatRFC3339Nano(r.status.updated_at);
    jobs.push_back(std::move(j));
  }
  // The start-up line of an unpaired agent names its pairing code.
  static constexpr std::string_view kCodeLabel = "Pairing code: ";
  json::Value lines = json::Value::array();
  for (std::string line : log_tail) {
    // Handles each label in the line. "Pairing code: 123456 ready" has the label at 0 and the code
    // from 14 to 20, and becomes "Pairing code: (redacted) ready"; the search then goes on from 1.
    // The label must match the logged text byte for byte, or the code stays in the line.
    for (size_t at = line.find(kCodeLabel); at != std::string::npos;
         at = line.find(kCodeLabel, at + 1)) {
      size_t start = at + kCodeLabel.size();
      size_t end = line.find_first_of(" \t", start);
      // A code at the end of the line has no blank after it.
      if (end == std::string::npos) end = line.size();
      line.replace(start, end - start, "(redacted)");
    }
    lines.push_back(std::move(line));
  }
  json::Value out = json::Value::object();
  out["failedJobs"] = std::move(jobs);
  out["log"] = std::move(lines);
  return out;
}

json::Value BuildDiagnostics(const HealthInputs& in) {
  PrinterListing listing;
  if (in.listing) {
    listing = *in.listing;
  } else {
    listing.error = "printer cache unavailable";
  }
  if (!listing.ok) listing.count = 0;

  json::Value printers = json::Value::object();
  printers["message"] = listing.ok ? std::string() : listing.error;
  printers["name"] = "printer enumeration";
  printers["passed"] = listing.ok;
  json::Value store = json::Value::object();
  if (!in.job_store_fallback.empty())
    store["message"] = FallbackStoreMessage(in.job_store_fallback);
  store["name"] = "durable job store";
  store["passed"] = in.queue.has_value() && in.job_store_fallback.empty();

  json::Value client = json::Value::object();
  std::string id = in.store ? in.store->last_client_id : "";
  std::string origin = in.store ? in.store->last_client_origin : "";
  client["clientId"] = id;
  client["origin"] = origin;
  client["paired"] = !id.empty() && !origin.empty();

  std::map<std::string, json::Value> m;
  m["checks"] = json::Value::array({std::move(printers), std::move(store)});
  m["client"] = std::move(client);
  m["listen"] = in.listen;
  m["paired"] = Paired(in);
  m["platform"] = kPlatform;
  m["printerCount"] = listing.count;
  m["printerError"] = listing.ok ? std::string() : listing.error;
  m["queue"] = jobs::ToJson(in.queue.value_or(JobCounts{}));
  m["status"] = "ok";
  m["version"] = kVersion;
  return FromMap(std::move(m));
}

}  // namespace plovex::agent
