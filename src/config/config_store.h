#pragma once
// ConfigStore: everything the agent remembers across restarts apart from print jobs —
// paired clients (token hashes only), the pairing code, the trusted origins, the LAN
// sharing switch, the cloud fleet enrollment and the tenant pull settings.
//
// The store lives in one file, "config.json". NewConfigStore reads it once; after
// that memory is the truth and every change rewrites the file whole through
// WriteFileAtomic (a sibling ".tmp" file with mode 0600, fsync, rename, directories
// 0700). A kill at any moment therefore leaves either the previous or the new file,
// never a mix. When a save fails the operation returns the error and the change stays
// in memory, so the next successful save writes it.
//
// Opening:
// - missing or empty file: the defaults, a new six-digit pairing code, file created;
//   a failure to create it is returned and there is no store;
// - unreadable file: the read error, no store;
// - a file that is not a valid configuration: "parse config: ...", no store, and the
//   file is left exactly as it was (it is never overwritten);
// - an older file holding only the legacy "tokenHash"/"clientId" pair gains a client
//   entry for it, paired at load time; that reaches the file with the next save;
// - the trusted origins are mended: an entry that is not a web origin ("null", "lan:",
//   anything but scheme://host[:port]) or that no client holds is dropped, unless it
//   is one of the default origins; when that changed anything the file is saved (a
//   failed save is left for the next one).
//
// Trusted origins: the default origins given at opening, plus the origin of each
// paired client that is a web origin. An origin stops being trusted when no client
// holds it any more (unpairing, eviction), unless it is a default one.
//
// A client id belongs to the origin that paired it: a pairing under a client id that a
// pairing of another origin holds is refused (Pair), so one app never takes over
// another's name and, with it, its jobs. A pairing without an origin (a local program,
// a LAN device; stored as "lan:" + client id, or "" in files of old versions) counts
// as one origin of its own.
//
// Ended pairings are told to the removal observer (SetRemovalObserver): whoever keeps
// something open for a pairing's token (an event stream) ends it there.
//
// Pairing order: clients sorted by their "pairedAt" text (byte order), ties broken
// by client id; the oldest first, the most recent pairing last.
//
// Tokens: only SHA-256 hashes are kept; a token exists in clear only in the value
// returned by Pair. Nothing here logs.
//
// Thread safety: one lock (mu_) serialises every change, file write included; the
// plain readers (PairingCode, IsPaired, Origins, Summary, Pairing(s), LanShareEnabled,
// TenantURL, SharedSecret, Verify) read a copy published after each change and never
// wait for a write;
// every public method may be called from any thread. Methods named ...Locked expect
// mu_ to be held by the caller and never take it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "common/time_format.h"
#include "config/persistent_config.h"

namespace plovex::config {

inline constexpr size_t kMaxClients = 32;

// The most recent pairing (Pairing()). found is false, and both texts are empty, when
// no client is paired.
struct LatestPairing {
  std::string client_id;
  std::string origin;
  bool found = false;
};

// One consistent view of the pairing state, taken under one lock (GET /v1/pairings).
struct PairingsSummary {
  LatestPairing latest;
  bool paired = false;                  // at least one client (a legacy-only pairing gives false)
  std::vector<ClientConfig> clients;    // pairing order, oldest first
  std::vector<std::string> client_ids;  // the id of each of `clients`, in the same order
};

class ConfigStore {
 public:
  // Source of "now" for pairing times; tests inject a fixed clock.
  using WallClock = std::function<SystemTime()>;

  ~ConfigStore();
  ConfigStore(const ConfigStore&) = delete;
  ConfigStore& operator=(const ConfigStore&) = delete;

  const std::string& path() const { return path_; }

  // --- General state ---

  // The current pairing code (six decimal digits; never empty).
  std::string PairingCode() const;
  // True when at least one client is paired or the legacy "tokenHash" is set.
  bool IsPaired() const;
  // A copy of the trusted origins in stored order.
  std::vector<std::string> Origins() const;
  // The last client in pairing order.
  LatestPairing Pairing() const;
  // All clients in pairing order, oldest first; empty when none. No client ids.
  std::vector<ClientConfig> Pairings() const;
  PairingsSummary Summary() const;

  bool LanShareEnabled() const;
  // Sets the switch and saves, also when unchanged.
  Status SetLanShareEnabled(bool enabled);

  std::string TenantURL() const;
  std::string SharedSecret() const;
  // Trims white space at both ends of both, stores both and saves. No validation.
  Status SetPullConfig(std::string_view tenant_url, std::string_view shared_secret);

  // The fleet agent id; when there is none, makes one (32 lowercase hex characters),
  // keeps it and saves, ignoring a save error. Empty only if the system's random
  // source fails.
  std::string AgentID();

  // A copy of the whole record (diagnostics and tests).
  PersistentConfig Snapshot() const;

  // --- Fleet enrollment ---

  // The fleet record when enrolled ("cloudBaseURL" and "deviceToken" both set),
  // otherwise nullopt.
  std::optional<FleetConfig> FleetEnrolled() const;
  // Replaces the whole fleet record and saves. The agent id is `agent_id` when
  // non-empty, else the stored one, else a new one.
  Status SetFleetEnrollment(std::string_view cloud_base_url, std::string_view agent_id,
                            std::string_view display_name, std::string_view device_token,
                            std::string_view update_channel);
  // Clears the fleet record except "agentId" and saves.
  Status RevokeFleetEnrollment();
  // When enrolled: stores the channel and saves (also when unchanged). Otherwise the
  // error "not enrolled".
  Status UpdateFleetChannel(std::string_view update_channel);

  // --- Pairing ---

  // Pairs `client_id` when `code` is the current pairing code and returns its new
  // bearer token (64 lowercase hex characters). An empty `origin` becomes "lan:" +
  // client id. A pairing of the same client id and origin is replaced (its old token
  // stops working); beyond kMaxClients the oldest other clients are evicted; the origin
  // is added to the trusted origins when it is a web origin; the origins no client
  // holds any more are revoked (see above); the legacy mirror names this client; the
  // pairing code is replaced. Errors: "invalid pairing code", "clientId is required"
  // (both code kInvalidArgument), "client id is in use by another app" (code
  // kFailedPrecondition: a pairing of another origin holds `client_id`; checked only
  // once the code is right), all three with nothing changed; or the save error — then
  // the pairing and the new code stay in memory and no token is returned.
  Result<std::string> Pair(std::string_view code, std::string_view client_id,
                           std::string_view origin);
  // Removes the pairing that owns `token`. A client pairing: the client goes, its
  // origin is revoked unless a default or another client's, the legacy mirror moves to
  // the newest remaining client (or is cleared), the pairing code stays. A legacy-only
  // pairing: the legacy pair is cleared and the pairing code replaced. Errors:
  // "pairing not found" (code kNotFound) or the save error (the removal stays in
  // memory).
  Status UnpairByToken(std::string_view token);
  // Removes the pairing of `client_id` as UnpairByToken removes a client's.
  Status UnpairClient(std::string_view client_id);
  // True when `token` belongs to a client or to the legacy pairing. Constant-time
  // comparison of hashes; an empty token is refused.
  bool Verify(std::string_view token) const;
  // The client id of the pairing that holds `token` (the legacy pairing: its legacy
  // "clientId"), or nullopt when Verify refuses it.
  std::optional<std::string> ClientOf(std::string_view token) const;

  // Called with the client id of each client pairing that ends, so that its token no
  // longer works: unpaired (UnpairByToken, UnpairClient), evicted, or replaced by a new
  // pairing of the same client id. Called once the change is in memory (also when its
  // save failed), outside the store's lock, on the thread that made the change and
  // before the call that made it returns (a replacing Pair: before the new token is
  // returned). `observer` must not block and must not call the store. nullptr: none.
  using RemovalObserver = std::function<void(const std::string& client_id)>;
  void SetRemovalObserver(RemovalObserver observer);

 private:
  struct ClientEntry {
    std::string id;
    ClientConfig cfg;
  };

  friend Result<std::unique_ptr<ConfigStore>> NewConfigStore(const std::string&,
                                                             const std::vector<std::string>&,
                                                             WallClock);

  ConfigStore(std::string path, std::vector<std::string> default_origins, WallClock now);

  std::string NowText() const;
  std::vector<ClientEntry> SortedClientsLocked() const EXCLUSIVE_LOCKS_REQUIRED(mu_);
  static std::vector<ClientEntry> SortedClients(const PersistentConfig& data);
  // Publishes a copy of data_ for readers; run after every change of data_.
  void PublishLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  std::shared_ptr<const PersistentConfig> view() const;
  void RefreshLegacyLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Appends the id of each client evicted to `ended`.
  void EvictOldestClientsLocked(const std::string& keep_id, std::vector<std::string>* ended)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Removes the client `it` names: its origin is revoked (RevokeUnheldOriginsLocked),
  // the legacy mirror refreshed, and the change saved; logged once saved. Appends its
  // id to `ended`.
  Status RemoveClientLocked(std::map<std::string, ClientConfig>::iterator it,
                            std::vector<std::string>* ended) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Pair and UnpairByToken, with the ids of the pairings they end appended to `ended`.
  Result<std::string> PairLocked(std::string_view code, std::string_view client_id,
                                 std::string_view origin, std::vector<std::string>* ended)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status UnpairByTokenLocked(std::string_view token, std::vector<std::string>* ended)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Tells the removal observer of each of `ended`.
  void TellEnded(const std::vector<std::string>& ended) LOCKS_EXCLUDED(mu_);
  // Drops from the trusted origins every entry that is neither a default origin nor a
  // web origin some client holds; true when anything was dropped.
  bool RevokeUnheldOriginsLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  Status SaveLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);

  const std::string path_;
  const std::vector<std::string> default_origins_;
  const WallClock now_;

  mutable Mutex mu_;
  PersistentConfig data_ GUARDED_BY(mu_);  // data_.Clients always exists (may be empty)
  RemovalObserver removal_observer_ GUARDED_BY(mu_);

  // Readers (every request checks tokens and origins) take this published copy and
  // never wait for mu_, which a change holds through its file write and fsync.
  mutable Mutex view_mu_;
  std::shared_ptr<const PersistentConfig> view_ GUARDED_BY(view_mu_);
};

// Opens the store at `path` (see the file comment). `default_origins` is the trusted
// origin list used when the file has none; it is copied, never changed. `now` defaults
// to the system clock.
Result<std::unique_ptr<ConfigStore>> NewConfigStore(const std::string& path,
                                                    const std::vector<std::string>& default_origins,
                                                    ConfigStore::WallClock now = nullptr);

}  // namespace plovex::config
