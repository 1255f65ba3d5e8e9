#include "config/config_store.h"

#include <algorithm>
#include <set>
#include <utility>

#include "common/file_util.h"
#include "common/json.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/random.h"
#include "common/strings.h"
#include "common/web_origin.h"
#include "config/token.h"

namespace plovex::config {

namespace {

constexpr int kPairingCodeDigits = 6;
constexpr int kAgentIDBytes = 16;

}  // namespace

ConfigStore::ConfigStore(std::string path, std::vector<std::string> default_origins, WallClock now)
    : path_(std::move(path)), default_origins_(std::move(default_origins)), now_(std::move(now)) {}

ConfigStore::~ConfigStore() = default;

Result<std::unique_ptr<ConfigStore>> NewConfigStore(const std::string& path,
                                                    const std::vector<std::string>& default_origins,
                                                    ConfigStore::WallClock now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  std::vector<std::string> defaults_trimmed;
  for (const std::string& origin : default_origins) defaults_trimmed.push_back(TrimSpace(origin));
  std::unique_ptr<ConfigStore> store(
      new ConfigStore(path, std::move(defaults_trimmed), std::move(now)));
  MutexLock lock(&store->mu_);

  PersistentConfig defaults;
  defaults.allowed_origins = default_origins;

  Result<std::string> content = ReadFile(path);
  if (!content.ok() && !content.status().Is(Code::kNotFound)) return content.status();
  if (content.ok() && !content->empty()) {
    Result<PersistentConfig> decoded = DecodePersistentConfig(*content, std::move(defaults));
    if (!decoded.ok()) return decoded.status();
    store->data_ = std::move(decoded).value();
  } else {
    store->data_ = std::move(defaults);
  }
  PersistentConfig& data = store->data_;

  // Files from before multi-client pairing hold only the legacy pair.
  if (!data.token_hash.empty() && !data.client_id.empty() &&
      !data.clients.contains(data.client_id)) {
    data.clients[data.client_id] = ClientConfig{data.token_hash, "", store->NowText()};
  }

  // Files of earlier versions may trust "null", "lan:" entries and the origins of
  // clients long gone: mended now, and saved (a failed save is left for the next).
  const bool mended = store->RevokeUnheldOriginsLocked();

  if (data.pairing_code.empty()) {
    Result<std::string> code = RandomDigits(kPairingCodeDigits);
    if (!code.ok()) return code.status().Wrap("make pairing code");
    data.pairing_code = std::move(code).value();
    Status s = store->SaveLocked();
    if (!s.ok()) return s;
  } else if (mended) {
    store->SaveLocked().IgnoreError();
  }
  store->PublishLocked();
  return store;
}

// The text has whole seconds, so two clients paired within one second get equal times and are
// ordered by id.
std::string ConfigStore::NowText() const { return FormatRFC3339Local(now_()); }

// --- Locked helpers ---

std::vector<ConfigStore::ClientEntry> ConfigStore::SortedClientsLocked() const {
  return SortedClients(data_);
}

// Takes the record as a parameter so that Summary can sort a published copy without holding mu_.
std::vector<ConfigStore::ClientEntry> ConfigStore::SortedClients(const PersistentConfig& data) {
  std::vector<ClientEntry> entries;
  entries.reserve(data.clients.size());
  for (const auto& [id, cfg] : data.clients) entries.push_back(ClientEntry{id, cfg});
  // The map yields ascending ids, so a stable sort breaks "pairedAt" ties by id.
  std::stable_sort(entries.begin(), entries.end(), [](const ClientEntry& a, const ClientEntry& b) {
    return a.cfg.paired_at < b.cfg.paired_at;
  });
  return entries;
}

// Points the legacy pair at the most recently paired client that remains, or clears it when none
// does. Call it after the client has been erased.
void ConfigStore::RefreshLegacyLocked() {
  std::vector<ClientEntry> entries = SortedClientsLocked();
  if (entries.empty()) {
    data_.token_hash.clear();
    data_.client_id.clear();
    return;
  }
  data_.token_hash = entries.back().cfg.token_hash;
  data_.client_id = entries.back().id;
}

bool ConfigStore::RevokeUnheldOriginsLocked() {
  std::set<std::string, std::less<>> held;
  for (const auto& [id, client] : data_.clients) {
    if (IsOriginTuple(client.origin)) held.insert(client.origin);
  }
  auto kept = [this, &held](const std::string& origin) {
    return held.count(origin) > 0 || std::find(default_origins_.begin(), default_origins_.end(),
                                               origin) != default_origins_.end();
  };
  std::vector<std::string>& origins = data_.allowed_origins;
  const size_t before = origins.size();
  origins.erase(std::remove_if(origins.begin(), origins.end(),
                               [&](const std::string& origin) { return !kept(origin); }),
                origins.end());
  return origins.size() != before;
}

Status ConfigStore::RemoveClientLocked(std::map<std::string, ClientConfig>::iterator it,
                                       std::vector<std::string>* ended) {
  std::string id = it->first;
  data_.clients.erase(it);
  ended->push_back(id);
  RevokeUnheldOriginsLocked();
  RefreshLegacyLocked();
  Status saved = SaveLocked();
  if (saved.ok()) log::Printf(log::kNeverLimited, "unpaired: client {}", id);
  return saved;
}

void ConfigStore::EvictOldestClientsLocked(const std::string& keep_id,
                                           std::vector<std::string>* ended) {
  if (data_.clients.size() <= kMaxClients) return;
  // The client just paired is never the one evicted, even when a clock change makes
  // its time text sort before older ones: its token has to work once handed out.
  for (const ClientEntry& entry : SortedClientsLocked()) {
    if (data_.clients.size() <= kMaxClients) break;
    if (entry.id == keep_id) continue;
    data_.clients.erase(entry.id);
    ended->push_back(entry.id);
  }
}

void ConfigStore::PublishLocked() {
  // The copy is made before view_mu_ is taken, so readers wait just for a pointer swap. A reader
  // still holding the previous copy keeps it alive and unchanged.
  auto copy = std::make_shared<const PersistentConfig>(data_);
  MutexLock lock(&view_mu_);
  view_ = std::move(copy);
}

// Code that needs several fields should call this once and use that one copy, as Verify does; two
// calls may straddle a change.
std::shared_ptr<const PersistentConfig> ConfigStore::view() const {
  MutexLock lock(&view_mu_);
  return view_;
}

Status ConfigStore::SaveLocked() {
  // Readers see the change at once, also when the write below fails (the change
  // stays in memory and reaches the file with the next successful save).
  PublishLocked();
  // The write happens under mu_, so changes reach the file in the order they were made.
  return WriteFileAtomic(path_, json::EncodeFile(EncodePersistentConfig(data_)));
}

// --- General state ---

std::string ConfigStore::PairingCode() const { return view()->pairing_code; }

bool ConfigStore::IsPaired() const {
  auto data = view();
  // A legacy hash without a client id gets no map entry at load, yet still counts as a pairing.
  return !data->clients.empty() || !data->token_hash.empty();
}

std::vector<std::string> ConfigStore::Origins() const { return view()->allowed_origins; }

LatestPairing ConfigStore::Pairing() const { return Summary().latest; }

std::vector<ClientConfig> ConfigStore::Pairings() const { return Summary().clients; }

PairingsSummary ConfigStore::Summary() const {
  PairingsSummary summary;
  std::vector<ClientEntry> entries = SortedClients(*view());
  if (!entries.empty()) {
    summary.latest = LatestPairing{entries.back().id, entries.back().cfg.origin, true};
    summary.paired = true;
  }
  summary.clients.reserve(entries.size());
  summary.client_ids.reserve(entries.size());
  for (ClientEntry& entry : entries) {
    summary.clients.push_back(std::move(entry.cfg));
    summary.client_ids.push_back(std::move(entry.id));
  }
  return summary;
}

bool ConfigStore::LanShareEnabled() const { return view()->lan_share_enabled; }

Status ConfigStore::SetLanShareEnabled(bool enabled) {
  MutexLock lock(&mu_);
  const bool was = data_.lan_share_enabled;
  data_.lan_share_enabled = enabled;
  Status saved = SaveLocked();
  if (was != enabled) {
    log::Printf(log::kNeverLimited, "LAN sharing turned {}{}", enabled ? "on" : "off",
                saved.ok() ? "" : " (not saved: " + saved.message() + ")");
  }
  return saved;
}

std::string ConfigStore::TenantURL() const { return view()->tenant_url; }

std::string ConfigStore::SharedSecret() const { return view()->shared_secret; }

Status ConfigStore::SetPullConfig(std::string_view tenant_url, std::string_view shared_secret) {
  MutexLock lock(&mu_);
  data_.tenant_url = TrimSpace(tenant_url);
  data_.shared_secret = TrimSpace(shared_secret);
  return SaveLocked();
}

// Creates the id on first use. If random data is unavailable it returns an empty string and stores
// nothing, so the next call tries again.
std::string ConfigStore::AgentID() {
  MutexLock lock(&mu_);
  if (data_.fleet.agent_id.empty()) {
    Result<std::string> id = RandomHex(kAgentIDBytes);
    if (!id.ok()) return std::string();
    data_.fleet.agent_id = std::move(id).value();
    SaveLocked().IgnoreError();  // kept in memory; the next save writes it
  }
  return data_.fleet.agent_id;
}

PersistentConfig ConfigStore::Snapshot() const {
  MutexLock lock(&mu_);
  return data_;
}

// --- Fleet enrollment ---

std::optional<FleetConfig> ConfigStore::FleetEnrolled() const {
  MutexLock lock(&mu_);
  if (!data_.fleet.Enrolled()) return std::nullopt;
  return data_.fleet;
}

Status ConfigStore::SetFleetEnrollment(std::string_view cloud_base_url, std::string_view agent_id,
                                       std::string_view display_name, std::string_view device_token,
                                       std::string_view update_channel) {
  MutexLock lock(&mu_);
  std::string id(agent_id);
  // An id passed in wins, then the current one, then a fresh one. It is settled before the record
  // is replaced, so a failure to make one leaves the old enrollment intact.
  if (id.empty()) id = data_.fleet.agent_id;
  if (id.empty()) {
    Result<std::string> made = RandomHex(kAgentIDBytes);
    if (!made.ok()) return made.status().Wrap("make agent id");
    id = std::move(made).value();
  }
  data_.fleet = FleetConfig{std::move(id), std::string(display_name), std::string(cloud_base_url),
                            std::string(device_token), std::string(update_channel)};
  return SaveLocked();
}

Status ConfigStore::RevokeFleetEnrollment() {
  MutexLock lock(&mu_);
  // The agent id outlives the enrollment, so enrolling again with an empty agent_id reuses it.
  data_.fleet = FleetConfig{data_.fleet.agent_id, "", "", "", ""};
  return SaveLocked();
}

Status ConfigStore::UpdateFleetChannel(std::string_view update_channel) {
  MutexLock lock(&mu_);
  if (!data_.fleet.Enrolled()) return Status::Error("not enrolled");
  data_.fleet.update_channel = std::string(update_channel);
  return SaveLocked();
}

// --- Pairing ---

Result<std::string> ConfigStore::Pair(std::string_view code, std::string_view client_id,
                                      std::string_view origin) {
  std::vector<std::string> ended;
  Result<std::string> token = [&] {
    MutexLock lock(&mu_);
    return PairLocked(code, client_id, origin, &ended);
  }();
  TellEnded(ended);
  return token;
}

Result<std::string> ConfigStore::PairLocked(std::string_view code, std::string_view client_id,
                                            std::string_view origin,
                                            std::vector<std::string>* ended) {
  if (code.empty() || !ConstantTimeEqual(code, data_.pairing_code)) {
    return Status::Error("invalid pairing code", Code::kInvalidArgument);
  }
  if (client_id.empty()) return Status::Error("clientId is required", Code::kInvalidArgument);
  std::string id(client_id);
  std::string recorded_origin = origin.empty() ? "lan:" + id : std::string(origin);
  // The client id is the app's name, and its jobs go by it: only the origin that holds
  // it may pair it again. Told only to a caller that has the code, and without a word
  // of the other app.
  auto held = data_.clients.find(id);
  const bool replacing = held != data_.clients.end();
  if (replacing) {
    auto no_origin = [&id](const std::string& o) { return o.empty() || o == "lan:" + id; };
    const std::string& holder = held->second.origin;
    if (holder != recorded_origin && !(no_origin(holder) && no_origin(recorded_origin))) {
      log::Printf("pairing refused: client {} is in use by another app ({} asked)", id,
                  recorded_origin);
      return Status::Error("client id is in use by another app", Code::kFailedPrecondition);
    }
  }

  // Everything that can fail is drawn before the record changes.
  Result<std::string> token = NewToken();
  if (!token.ok()) return token.status().Wrap("make token");
  Result<std::string> next_code = RandomDigits(kPairingCodeDigits);
  if (!next_code.ok()) return next_code.status().Wrap("make pairing code");
  std::string hash = HashToken(*token);
  if (hash.empty()) return Status::Error("hash token: sha-256 unavailable");

  data_.clients[id] = ClientConfig{hash, recorded_origin, NowText()};
  if (replacing) ended->push_back(id);  // its old token no longer works
  EvictOldestClientsLocked(id, ended);
  data_.token_hash = hash;
  data_.client_id = id;
  // Only a web origin is trusted ("lan:" + id is a name, not an origin); the origins
  // of the client's earlier pairing and of evicted clients go unless still held.
  if (IsOriginTuple(recorded_origin) &&
      std::find(data_.allowed_origins.begin(), data_.allowed_origins.end(), recorded_origin) ==
          data_.allowed_origins.end()) {
    data_.allowed_origins.push_back(recorded_origin);
  }
  RevokeUnheldOriginsLocked();
  data_.pairing_code = std::move(next_code).value();

  Status s = SaveLocked();
  if (!s.ok()) return s;
  log::Printf(log::kNeverLimited, "paired: client {} ({})", id, recorded_origin);
  return std::move(token).value();
}

Status ConfigStore::UnpairByToken(std::string_view token) {
  std::vector<std::string> ended;
  Status status = [&] {
    MutexLock lock(&mu_);
    return UnpairByTokenLocked(token, &ended);
  }();
  TellEnded(ended);
  return status;
}

Status ConfigStore::UnpairByTokenLocked(std::string_view token, std::vector<std::string>* ended) {
  std::string hash = HashToken(token);
  if (hash.empty()) return Status::Error("pairing not found", Code::kNotFound);

  for (auto it = data_.clients.begin(); it != data_.clients.end(); ++it) {
    if (ConstantTimeEqual(it->second.token_hash, hash)) return RemoveClientLocked(it, ended);
  }
  if (!data_.token_hash.empty() && ConstantTimeEqual(data_.token_hash, hash)) {
    Result<std::string> next_code = RandomDigits(kPairingCodeDigits);
    if (!next_code.ok()) return next_code.status().Wrap("make pairing code");
    std::string id = data_.client_id;
    data_.token_hash.clear();
    data_.client_id.clear();
    data_.pairing_code = std::move(next_code).value();
    Status saved = SaveLocked();
    if (saved.ok()) log::Printf(log::kNeverLimited, "unpaired: client {}", id);
    return saved;
  }
  return Status::Error("pairing not found", Code::kNotFound);
}

Status ConfigStore::UnpairClient(std::string_view client_id) {
  std::vector<std::string> ended;
  Status status = Status::OK();
  {
    MutexLock lock(&mu_);
    auto it = data_.clients.find(std::string(client_id));
    if (it == data_.clients.end()) return Status::Error("pairing not found", Code::kNotFound);
    status = RemoveClientLocked(it, &ended);
  }
  TellEnded(ended);
  return status;
}

void ConfigStore::SetRemovalObserver(RemovalObserver observer) {
  MutexLock lock(&mu_);
  removal_observer_ = std::move(observer);
}

void ConfigStore::TellEnded(const std::vector<std::string>& ended) {
  if (ended.empty()) return;
  RemovalObserver observer;
  {
    MutexLock lock(&mu_);
    observer = removal_observer_;
  }
  if (!observer) return;
  for (const std::string& id : ended) observer(id);
}

bool ConfigStore::Verify(std::string_view token) const { return ClientOf(token).has_value(); }

std::optional<std::string> ConfigStore::ClientOf(std::string_view token) const {
  if (token.empty()) return std::nullopt;
  std::string hash = HashToken(token);
  if (hash.empty()) return std::nullopt;
  auto data = view();
  // Every hash is compared, so the time taken does not tell which one matched.
  const std::string* found = nullptr;
  for (const auto& [id, client] : data->clients) {
    if (ConstantTimeEqual(client.token_hash, hash) && found == nullptr) found = &id;
  }
  if (found != nullptr) return *found;
  if (!data->token_hash.empty() && ConstantTimeEqual(data->token_hash, hash)) {
    return data->client_id;
  }
  return std::nullopt;
}

}  // namespace plovex::config
