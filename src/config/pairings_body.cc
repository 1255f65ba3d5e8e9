/*
 * Turns a single Summary() of the store into the JSON answer, so the latest client, the list and
 * the paired flag all come from the same call.
 */
#include "config/pairings_body.h"

#include "config/config_store.h"

namespace plovex::config {

json::Value PairingsBody(const ConfigStore* store) {
  json::Value body = json::Value::object();
  if (store == nullptr) {
    body["clientId"] = "";
    // Null rather than [], which is what a store without clients gives.
    body["clients"] = nullptr;
    body["origin"] = "";
    body["paired"] = false;
    return body;
  }
  PairingsSummary summary = store->Summary();
  json::Value clients = json::Value::array();
  for (const ClientConfig& client : summary.clients) clients.push_back(EncodeClientConfig(client));
  body["clientId"] = summary.latest.client_id;
  body["clients"] = std::move(clients);
  body["origin"] = summary.latest.origin;
  body["paired"] = summary.paired;
  return body;
}

}  // namespace plovex::config
