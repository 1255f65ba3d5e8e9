#include "agent/health.h"

#include <map>

#include "agent/net_util.h"
#include "common/ports.h"
#include "version.h"

namespace plovex::agent {
namespace {

bool Paired(const HealthInputs& in) {
  if (in.fixedToken) return true;
  return in.store && in.store->paired;
}

// Top-level members go through a std::map so that they come out in ascending byte
// order; nested records keep their own field order.
json::Value FromMap(std::map<std::string, json::Value> members) {
  json::Value out = json::Value::object();
  for (auto& [key, value] : members) out[key] = std::move(value);
  return out;
}

}  // namespace

bool showPairingCode(const OriginPolicy& policy, std::string_view remote_addr,
                     std::string_view origin) {
  return isLoopbackRequest(remote_addr) && policy.originTrusted(origin);
}

config::PairBucket PairBucketFor(const OriginPolicy& policy, std::string_view remote_addr,
                                 std::string_view origin) {
  if (!isLoopbackRequest(remote_addr)) {
    auto hp = SplitHostPort(remote_addr);
    return {"peer " + (hp.ok() ? hp->host : std::string(remote_addr)), false};
  }
  if (policy.originTrusted(origin)) return {"loopback", true};
  return {"loopback, other origins", false};
}

std::vector<std::string> LanHttpURLs(const std::vector<std::string>& ips, std::string_view listen) {
  std::string port = std::to_string(kAgentPort);
  if (auto hp = SplitHostPort(listen); hp.ok() && !hp->port.empty()) port = hp->port;
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back("http://" + ip + ":" + port);
  return out;
}

std::vector<std::string> LanHttpsURLs(const std::vector<std::string>& ips) {
  std::vector<std::string> out;
  out.reserve(ips.size());
  for (const auto& ip : ips) out.push_back("https://" + ip + ":" + kLanHttpsPort);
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
  m["clientCount"] = in.store ? in.store->clientCount : 0;
  // The LAN addresses go to the same callers as the pairing code: a foreign page or
  // another device learns nothing about this computer's network from them.
  if (in.showPairingCode) {
    m["lanHttpURLs"] = ListOrNull(LanHttpURLs(in.lanIPv4s, in.listen));
    m["lanHttpsURLs"] = ListOrNull(LanHttpsURLs(in.lanIPv4s));
  } else {
    m["lanHttpURLs"] = nullptr;
    m["lanHttpsURLs"] = nullptr;
  }
  m["lanHttpsPort"] = kLanHttpsPort;
  m["lanShareEnabled"] = in.store && in.store->lanShareEnabled;
  m["listen"] = in.listen;
  m["paired"] = Paired(in);
  if (in.store && in.showPairingCode) m["pairingCode"] = in.store->pairingCode;
  m["platform"] = kPlatform;
  if (in.printerCount && *in.printerCount > 0) m["printerCount"] = *in.printerCount;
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
  if (!in.jobStoreFallback.empty()) store["message"] = FallbackStoreMessage(in.jobStoreFallback);
  store["name"] = "durable job store";
  store["passed"] = in.queue.has_value() && in.jobStoreFallback.empty();

  json::Value client = json::Value::object();
  std::string id = in.store ? in.store->lastClientId : "";
  std::string origin = in.store ? in.store->lastClientOrigin : "";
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
