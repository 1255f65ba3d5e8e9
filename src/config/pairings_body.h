#pragma once
// The answer of GET /v1/pairings, built from one consistent view of the store, for the
// caller: the owner of the computer sees every pairing, a paired app only its own.
// {"clientId": the latest (an app: its own) client id or "", "clients": [...oldest
// first, each as in config.json: "tokenHash", "origin" and "pairedAt" when set, and
// its "clientId"], "origin": that client's origin or "", "paired": at least one client
// listed}. Keys are in ascending byte order. Without a store: "", null, "", false.
//
// PairingFor: the pairing a caller is told of (diagnostics' "client"): the most recent
// one for the owner of the computer, an app's own (empty, not found, when it has none).
//
// Thread safety: callable from any thread.

#include "common/caller.h"
#include "common/json.h"
#include "config/config_store.h"

namespace plovex::config {

json::Value PairingsBody(const ConfigStore* store, const Caller& caller);

LatestPairing PairingFor(const PairingsSummary& summary, const Caller& caller);

}  // namespace plovex::config
