#include "config/pairings_body.h"

namespace plovex::config {

LatestPairing PairingFor(const PairingsSummary& summary, const Caller& caller) {
  if (caller.computer_owner) return summary.latest;
  for (size_t i = 0; i < summary.client_ids.size(); ++i) {
    if (summary.client_ids[i] == caller.client_id) {
      return LatestPairing{summary.client_ids[i], summary.clients[i].origin, true};
    }
  }
  return LatestPairing{};
}

json::Value PairingsBody(const ConfigStore* store, const Caller& caller) {
  json::Value body = json::Value::object();
  if (store == nullptr) {
    body["clientId"] = "";
    body["clients"] = nullptr;
    body["origin"] = "";
    body["paired"] = false;
    return body;
  }
  PairingsSummary summary = store->Summary();
  const LatestPairing shown = PairingFor(summary, caller);
  json::Value clients = json::Value::array();
  for (size_t i = 0; i < summary.clients.size(); ++i) {
    if (!caller.computer_owner && summary.client_ids[i] != caller.client_id) continue;
    json::Value entry = EncodeClientConfig(summary.clients[i]);
    entry["clientId"] = summary.client_ids[i];
    clients.push_back(std::move(entry));
  }
  const bool paired = !clients.empty();
  body["clientId"] = shown.client_id;
  body["clients"] = std::move(clients);
  body["origin"] = shown.origin;
  body["paired"] = paired;
  return body;
}

}  // namespace plovex::config
