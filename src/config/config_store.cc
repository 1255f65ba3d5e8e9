#include "config/config_store.h"

#include <algorithm>
#include <utility>

#include "common/file_util.h"
#include "common/json.h"
#include "common/log.h"
#include "common/mutex.h"
#include "common/random.h"
#include "common/strings.h"
#include "config/token.h"

namespace plovex::config {

namespace {

constexpr int kPairingCodeDigits = 6;
constexpr int kAgentIDBytes = 16;

}  // namespace

ConfigStore::ConfigStore(std::string path, WallClock now)
    : path_(std::move(path)), now_(std::move(now)) {}

ConfigStore::~ConfigStore() = default;

Result<std::unique_ptr<ConfigStore>> NewConfigStore(const std::string& path,
                                                    const std::vector<std::string>& default_origins,
                                                    ConfigStore::WallClock now) {
  if (!now) now = [] { return std::chrono::system_clock::now(); };
  std::unique_ptr<ConfigStore> store(new ConfigStore(path, std::move(now)));
  MutexLock lock(&store->mu_);

  PersistentConfig defaults;
  defaults.AllowedOrigins = default_origins;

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
  if (!data.TokenHash.empty() && !data.ClientID.empty() && !data.Clients.contains(data.ClientID)) {
    data.Clients[data.ClientID] = ClientConfig{data.TokenHash, "", store->nowText()};
  }

  if (data.PairingCode.empty()) {
    Result<std::string> code = randomDigits(kPairingCodeDigits);
    if (!code.ok()) return code.status().Wrap("make pairing code");
    data.PairingCode = std::move(code).value();
    Status s = store->saveLocked();
    if (!s.ok()) return s;
  }
  store->publishLocked();
  return store;
}

std::string ConfigStore::nowText() const { return FormatRFC3339Local(now_()); }

// --- Locked helpers ---

std::vector<ConfigStore::clientEntry> ConfigStore::sortedClientsLocked() const {
  return sortedClients(data_);
}

std::vector<ConfigStore::clientEntry> ConfigStore::sortedClients(const PersistentConfig& data) {
  std::vector<clientEntry> entries;
  entries.reserve(data.Clients.size());
  for (const auto& [id, cfg] : data.Clients) entries.push_back(clientEntry{id, cfg});
  // The map yields ascending ids, so a stable sort breaks "pairedAt" ties by id.
  std::stable_sort(entries.begin(), entries.end(), [](const clientEntry& a, const clientEntry& b) {
    return a.cfg.PairedAt < b.cfg.PairedAt;
  });
  return entries;
}

void ConfigStore::refreshLegacyLocked() {
  std::vector<clientEntry> entries = sortedClientsLocked();
  if (entries.empty()) {
    data_.TokenHash.clear();
    data_.ClientID.clear();
    return;
  }
  data_.TokenHash = entries.back().cfg.TokenHash;
  data_.ClientID = entries.back().id;
}

void ConfigStore::evictOldestClientsLocked(const std::string& keep_id) {
  if (data_.Clients.size() <= kMaxClients) return;
  // The client just paired is never the one evicted, even when a clock change makes
  // its time text sort before older ones: its token has to work once handed out.
  for (const clientEntry& entry : sortedClientsLocked()) {
    if (data_.Clients.size() <= kMaxClients) break;
    if (entry.id == keep_id) continue;
    data_.Clients.erase(entry.id);
  }
}

void ConfigStore::publishLocked() {
  auto copy = std::make_shared<const PersistentConfig>(data_);
  MutexLock lock(&viewMu_);
  view_ = std::move(copy);
}

std::shared_ptr<const PersistentConfig> ConfigStore::view() const {
  MutexLock lock(&viewMu_);
  return view_;
}

Status ConfigStore::saveLocked() {
  // Readers see the change at once, also when the write below fails (the change
  // stays in memory and reaches the file with the next successful save).
  publishLocked();
  return WriteFileAtomic(path_, json::EncodeFile(EncodePersistentConfig(data_)));
}

// --- General state ---

std::string ConfigStore::PairingCode() const { return view()->PairingCode; }

bool ConfigStore::IsPaired() const {
  auto data = view();
  return !data->Clients.empty() || !data->TokenHash.empty();
}

std::vector<std::string> ConfigStore::Origins() const { return view()->AllowedOrigins; }

LatestPairing ConfigStore::Pairing() const { return Summary().latest; }

std::vector<ClientConfig> ConfigStore::Pairings() const { return Summary().clients; }

PairingsSummary ConfigStore::Summary() const {
  PairingsSummary summary;
  std::vector<clientEntry> entries = sortedClients(*view());
  if (!entries.empty()) {
    summary.latest = LatestPairing{entries.back().id, entries.back().cfg.Origin, true};
    summary.paired = true;
  }
  summary.clients.reserve(entries.size());
  for (clientEntry& entry : entries) summary.clients.push_back(std::move(entry.cfg));
  return summary;
}

bool ConfigStore::LanShareEnabled() const { return view()->LanShareEnabled; }

Status ConfigStore::SetLanShareEnabled(bool enabled) {
  MutexLock lock(&mu_);
  const bool was = data_.LanShareEnabled;
  data_.LanShareEnabled = enabled;
  Status saved = saveLocked();
  if (was != enabled) {
    log::Printf("LAN sharing turned {}{}", enabled ? "on" : "off",
                saved.ok() ? "" : " (not saved: " + saved.message() + ")");
  }
  return saved;
}

std::string ConfigStore::TenantURL() const { return view()->TenantURL; }

std::string ConfigStore::SharedSecret() const { return view()->SharedSecret; }

Status ConfigStore::SetPullConfig(std::string_view tenant_url, std::string_view shared_secret) {
  MutexLock lock(&mu_);
  data_.TenantURL = TrimSpace(tenant_url);
  data_.SharedSecret = TrimSpace(shared_secret);
  return saveLocked();
}

std::string ConfigStore::AgentID() {
  MutexLock lock(&mu_);
  if (data_.Fleet.AgentID.empty()) {
    Result<std::string> id = randomHex(kAgentIDBytes);
    if (!id.ok()) return std::string();
    data_.Fleet.AgentID = std::move(id).value();
    saveLocked().IgnoreError();  // kept in memory; the next save writes it
  }
  return data_.Fleet.AgentID;
}

PersistentConfig ConfigStore::Snapshot() const {
  MutexLock lock(&mu_);
  return data_;
}

// --- Fleet enrollment ---

std::optional<FleetConfig> ConfigStore::FleetEnrolled() const {
  MutexLock lock(&mu_);
  if (!data_.Fleet.Enrolled()) return std::nullopt;
  return data_.Fleet;
}

Status ConfigStore::SetFleetEnrollment(std::string_view cloud_base_url, std::string_view agent_id,
                                       std::string_view display_name, std::string_view device_token,
                                       std::string_view update_channel) {
  MutexLock lock(&mu_);
  std::string id(agent_id);
  if (id.empty()) id = data_.Fleet.AgentID;
  if (id.empty()) {
    Result<std::string> made = randomHex(kAgentIDBytes);
    if (!made.ok()) return made.status().Wrap("make agent id");
    id = std::move(made).value();
  }
  data_.Fleet = FleetConfig{std::move(id), std::string(display_name), std::string(cloud_base_url),
                            std::string(device_token), std::string(update_channel)};
  return saveLocked();
}

Status ConfigStore::RevokeFleetEnrollment() {
  MutexLock lock(&mu_);
  data_.Fleet = FleetConfig{data_.Fleet.AgentID, "", "", "", ""};
  return saveLocked();
}

Status ConfigStore::updateFleetChannel(std::string_view update_channel) {
  MutexLock lock(&mu_);
  if (!data_.Fleet.Enrolled()) return Status::Error("not enrolled");
  data_.Fleet.UpdateChannel = std::string(update_channel);
  return saveLocked();
}

// --- Pairing ---

Result<std::string> ConfigStore::Pair(std::string_view code, std::string_view client_id,
                                      std::string_view origin) {
  MutexLock lock(&mu_);
  if (code.empty() || !ConstantTimeEqual(code, data_.PairingCode)) {
    return Status::Error("invalid pairing code", Code::kInvalidArgument);
  }
  if (client_id.empty()) return Status::Error("clientId is required", Code::kInvalidArgument);
  std::string id(client_id);
  std::string recorded_origin = origin.empty() ? "lan:" + id : std::string(origin);

  // Everything that can fail is drawn before the record changes.
  Result<std::string> token = newToken();
  if (!token.ok()) return token.status().Wrap("make token");
  Result<std::string> next_code = randomDigits(kPairingCodeDigits);
  if (!next_code.ok()) return next_code.status().Wrap("make pairing code");
  std::string hash = hashToken(*token);
  if (hash.empty()) return Status::Error("hash token: sha-256 unavailable");

  data_.Clients[id] = ClientConfig{hash, recorded_origin, nowText()};
  evictOldestClientsLocked(id);
  data_.TokenHash = hash;
  data_.ClientID = id;
  if (std::find(data_.AllowedOrigins.begin(), data_.AllowedOrigins.end(), recorded_origin) ==
      data_.AllowedOrigins.end()) {
    data_.AllowedOrigins.push_back(recorded_origin);
  }
  data_.PairingCode = std::move(next_code).value();

  Status s = saveLocked();
  if (!s.ok()) return s;
  log::Printf("paired: client {} ({})", id, recorded_origin);
  return std::move(token).value();
}

Status ConfigStore::UnpairByToken(std::string_view token) {
  MutexLock lock(&mu_);
  std::string hash = hashToken(token);
  if (hash.empty()) return Status::Error("pairing not found", Code::kNotFound);

  for (auto it = data_.Clients.begin(); it != data_.Clients.end(); ++it) {
    if (ConstantTimeEqual(it->second.TokenHash, hash)) {
      std::string id = it->first;
      data_.Clients.erase(it);
      refreshLegacyLocked();
      Status saved = saveLocked();
      if (saved.ok()) log::Printf("unpaired: client {}", id);
      return saved;
    }
  }
  if (!data_.TokenHash.empty() && ConstantTimeEqual(data_.TokenHash, hash)) {
    Result<std::string> next_code = randomDigits(kPairingCodeDigits);
    if (!next_code.ok()) return next_code.status().Wrap("make pairing code");
    std::string id = data_.ClientID;
    data_.TokenHash.clear();
    data_.ClientID.clear();
    data_.PairingCode = std::move(next_code).value();
    Status saved = saveLocked();
    if (saved.ok()) log::Printf("unpaired: client {}", id);
    return saved;
  }
  return Status::Error("pairing not found", Code::kNotFound);
}

bool ConfigStore::Verify(std::string_view token) const {
  if (token.empty()) return false;
  std::string hash = hashToken(token);
  if (hash.empty()) return false;
  auto data = view();
  bool found = false;
  for (const auto& [id, client] : data->Clients) {
    found |= ConstantTimeEqual(client.TokenHash, hash);
  }
  if (!found && !data->TokenHash.empty()) found = ConstantTimeEqual(data->TokenHash, hash);
  return found;
}

}  // namespace plovex::config
