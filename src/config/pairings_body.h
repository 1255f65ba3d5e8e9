#pragma once
// The answer of GET /v1/pairings, built from one consistent view of the store:
// {"clientId": latest client id or "", "clients": [...oldest first, each as in
// config.json: "tokenHash", "origin" and "pairedAt" when set, no client id],
// "origin": latest origin or "", "paired": at least one client}. Keys are in
// ascending byte order. Without a store: "", null, "", false.
//
// Thread safety: callable from any thread.

#include "common/json.h"

namespace plovex::config {

class ConfigStore;

json::Value PairingsBody(const ConfigStore* store);

}  // namespace plovex::config
