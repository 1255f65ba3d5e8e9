#include "config/config_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/json.h"
#include "config/token.h"
#include "testing/captured_log.h"
#include "testing/file_io.h"
#include "testing/temp_dir.h"

namespace plovex::config {
namespace {

using testing::ModeOf;
using testing::ReadAll;
using testing::TempDir;
using testing::WriteAll;

// The length test comes first, so an empty or short string fails although it holds no wrong
// character. Leading zeros count as digits: "004217" passes for n = 6.
bool IsDigits(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789") == std::string::npos;
}
// Upper-case digits are refused on purpose: ids and tokens are promised in lower case, so "AB"
// fails where "ab" passes for n = 2.
bool IsHex(const std::string& s, size_t n) {
  return s.size() == n && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Returns the keys in the iteration order of the object. The expected lists below are not
// alphabetical, so comparing with them checks the order of the fields in the file as well as their
// presence.
std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> keys;
  for (const auto& [key, value] : obj.items()) keys.push_back(key);
  return keys;
}

// GoogleTest builds a new fixture object for every test, so no file and no clock change carries
// over from one test to the next.
class ConfigStoreTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Sub("config.json"); }

  // The clock passed in reads now_ at each call, so moving now_ later also changes the time seen
  // by a store that is already open. It captures the fixture, which therefore has to outlive the
  // store. A failed open is recorded as a test failure and gives nullptr.
  std::unique_ptr<ConfigStore> Open(const std::vector<std::string>& defaults = {}) {
    auto store = NewConfigStore(Path(), defaults, [this] { return now_; });
    EXPECT_TRUE(store.ok()) << store.status().message();
    return store.ok() ? std::move(store).value() : nullptr;
  }

  // Reads the disk on every call. A value kept from an earlier call does not follow later saves,
  // so call it again after each change.
  json::Value File() const { return json::Value::parse(ReadAll(Path())); }

  // Fetches the pairing code afresh each time, since every pairing replaces it; that is what lets
  // a test call this several times in a row. On failure it records the error and returns an empty
  // string, which Verify refuses.
  std::string Pair(ConfigStore& store, const std::string& id, const std::string& origin = "") {
    auto token = store.Pair(store.PairingCode(), id, origin);
    EXPECT_TRUE(token.ok()) << token.status().message();
    return token.ok() ? *token : std::string();
  }

  TempDir dir_;
  // 09:00:00 UTC on 4 March 2025. Expected texts are made with FormatRFC3339Local instead of being
  // written out, so they hold in whatever time zone the tests run.
  SystemTime now_ = std::chrono::sys_days(std::chrono::year(2025) / 3 / 4) + std::chrono::hours(9);
};

TEST_F(ConfigStoreTest, FirstStartCreatesPrivateFile) {
  struct Case {
    std::vector<std::string> defaults;
    // Expected top-level keys in file order. A setting at its default leaves no key, which is why
    // the second case has no "allowedOrigins".
    std::vector<std::string> keys;
  } cases[] = {
      {{"https://app.example", "http://localhost:3000"},
       {"allowedOrigins", "pairingCode", "fleet"}},
      {{}, {"pairingCode", "fleet"}},
  };
  for (const Case& c : cases) {
    // Each case needs its own directory: with a shared one, the second case would load the file
    // made by the first instead of creating one.
    TempDir dir;
    // Neither "a" nor "a/b" exists yet, so both levels must be created, and both are checked for
    // mode 0700.
    const std::string path = dir.Sub("a/b/config.json");
    // A separate copy is handed in so that the comparison at the end of the loop can show that the
    // caller's list was left alone.
    std::vector<std::string> defaults = c.defaults;
    auto store = NewConfigStore(path, defaults);
    ASSERT_TRUE(store.ok()) << store.status().message();

    EXPECT_EQ(ModeOf(dir.Sub("a")), 0700u);
    EXPECT_EQ(ModeOf(dir.Sub("a/b")), 0700u);
    EXPECT_EQ(ModeOf(path), 0600u);
    // A remaining sibling would mean that the rename step of the atomic write did not happen.
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

    std::string text = ReadAll(path);
    EXPECT_NE(text.back(), '\n');
    json::Value file = json::Value::parse(text);
    EXPECT_EQ(Keys(file), c.keys);
    EXPECT_TRUE(IsDigits(file["pairingCode"], 6)) << file["pairingCode"];
    EXPECT_EQ(file["pairingCode"], (*store)->PairingCode());
    // Unlike the empty origin list, an empty fleet record is still written, as {}.
    EXPECT_EQ(file["fleet"], json::Value::object());
    if (!c.defaults.empty()) {
      EXPECT_EQ(file["allowedOrigins"], json::Value(c.defaults));
    }
    EXPECT_EQ((*store)->Origins(), c.defaults);
    EXPECT_FALSE((*store)->IsPaired());
    EXPECT_EQ(defaults, c.defaults);

    // The server's next call: a local agent id, saved.
    std::string id = (*store)->AgentID();
    EXPECT_TRUE(IsHex(id, 32)) << id;
    EXPECT_EQ(json::Value::parse(ReadAll(path))["fleet"], (json::Value{{"agentId", id}}));
    // The second call must return the stored id; a new random one here would change the agent's
    // identity on each call.
    EXPECT_EQ((*store)->AgentID(), id);
  }
}

TEST_F(ConfigStoreTest, ReopenKeepsState) {
  std::string token, code, id;
  {
    // The inner scope destroys the first store before the second one opens, so everything checked
    // afterwards can only have come from the file.
    auto store = Open();
    token = Pair(*store, "web", "https://web.example");
    code = store->PairingCode();
    id = store->AgentID();
  }
  // The pairing code must survive too: a restart does not replace it, only a pairing or the
  // removal of a legacy-only pairing does.
  auto store = Open();
  EXPECT_EQ(store->PairingCode(), code);
  EXPECT_EQ(store->AgentID(), id);
  EXPECT_TRUE(store->Verify(token));
}

TEST_F(ConfigStoreTest, LoadsExistingFiles) {
  const std::vector<std::string> defaults = {"https://default.example"};
  const std::string load_time = FormatRFC3339Local(now_);
  struct Case {
    const char* name;
    std::string text;
    std::vector<std::string> origins;
    bool paired;
    std::vector<ClientConfig> clients;
  } cases[] = {
      {"legacy pair migrates",
       R"({"tokenHash": "abc", "clientId": "old", "pairingCode": "123456"})",
       defaults,
       true,
       {{"abc", "", load_time}}},
      {"legacy pair already among clients",
       R"({"tokenHash": "abc", "clientId": "old", "clients": {"old": {"tokenHash": "abc",
           "pairedAt": "2024-01-01T00:00:00Z"}}, "pairingCode": "123456"})",
       defaults,
       true,
       {{"abc", "", "2024-01-01T00:00:00Z"}}},
      {"legacy hash without client id",
       R"({"tokenHash": "abc", "pairingCode": "123456"})",
       defaults,
       true,
       {}},
      {"file origins replace defaults",
       R"({"clients": {"one": {"tokenHash": "abc", "origin": "https://one.example",
           "pairedAt": "2024-01-01T00:00:00Z"}}, "allowedOrigins": ["https://one.example"],
           "pairingCode": "123456"})",
       {"https://one.example"},
       true,
       {{"abc", "https://one.example", "2024-01-01T00:00:00Z"}}},
      {"null clients", R"({"clients": null, "pairingCode": "123456"})", defaults, false, {}},
  };
  for (const Case& c : cases) {
    WriteAll(Path(), c.text);
    auto store = Open(defaults);
    ASSERT_NE(store, nullptr) << c.name;
    EXPECT_EQ(store->PairingCode(), "123456") << c.name;
    EXPECT_EQ(store->Origins(), c.origins) << c.name;
    EXPECT_EQ(store->IsPaired(), c.paired) << c.name;
    EXPECT_EQ(store->Pairings(), c.clients) << c.name;
    EXPECT_EQ(ReadAll(Path()), c.text) << c.name << ": loading alone must not rewrite the file";
  }
  EXPECT_EQ(defaults, std::vector<std::string>{"https://default.example"});
}

// A file of an earlier version trusted "null" (a pairing from a sandboxed frame),
// "lan:" names and the origins of clients long gone: all dropped at opening, and the
// file mended at once. A default origin stays, whoever holds it.
TEST_F(ConfigStoreTest, AnOldFileIsMendedAtOpening) {
  WriteAll(Path(), R"({"clients": {
      "shop": {"tokenHash": "a", "origin": "https://shop.example", "pairedAt": "2024-01-01T00:00:00Z"},
      "kiosk": {"tokenHash": "b", "origin": "lan:kiosk", "pairedAt": "2024-01-01T00:00:01Z"},
      "frame": {"tokenHash": "c", "origin": "null", "pairedAt": "2024-01-01T00:00:02Z"}},
    "allowedOrigins": ["https://default.example", "null", "lan:kiosk", "https://gone.example",
                       "https://shop.example", "http://localhost:3000"],
    "pairingCode": "123456"})");
  auto store = Open({"https://default.example"});
  const std::vector<std::string> mended = {"https://default.example", "https://shop.example"};
  EXPECT_EQ(store->Origins(), mended);
  EXPECT_EQ(File()["allowedOrigins"], json::Value(mended));
  // The pairings themselves stay: their tokens still work.
  EXPECT_EQ(store->Pairings().size(), 3u);
  EXPECT_EQ(Open({"https://default.example"})->Origins(), mended);
}

// An origin is trusted while a client holds it: unpairing and removing by client id
// revoke it once no other client has it; a default origin is never revoked. Each ended
// pairing is told to the removal observer, once.
TEST_F(ConfigStoreTest, AnOriginIsTrustedWhileAClientHoldsIt) {
  auto store = Open({"https://default.example"});
  std::vector<std::string> told;
  store->SetRemovalObserver([&told](const std::string& id) { told.push_back(id); });
  std::string a = Pair(*store, "a", "https://shared.example");
  std::string b = Pair(*store, "b", "https://shared.example");
  std::string d = Pair(*store, "d", "https://default.example");
  Pair(*store, "other", "https://other.example");
  EXPECT_EQ(store->Origins(),
            (std::vector<std::string>{"https://default.example", "https://shared.example",
                                      "https://other.example"}));
  EXPECT_TRUE(told.empty());
  ASSERT_TRUE(store->UnpairByToken(a).ok());
  EXPECT_EQ(store->Origins().size(), 3u);  // b still holds it
  ASSERT_TRUE(store->UnpairByToken(b).ok());
  ASSERT_TRUE(store->UnpairByToken(d).ok());
  EXPECT_TRUE(store->UnpairByToken(d).Is(Code::kNotFound));
  ASSERT_TRUE(store->UnpairClient("other").ok());
  EXPECT_EQ(told, (std::vector<std::string>{"a", "b", "d", "other"}));
  EXPECT_EQ(store->Origins(), std::vector<std::string>{"https://default.example"});
  EXPECT_EQ(File()["allowedOrigins"],
            json::Value(std::vector<std::string>{"https://default.example"}));
  EXPECT_FALSE(store->IsPaired());
  Status gone = store->UnpairClient("other");
  EXPECT_TRUE(gone.Is(Code::kNotFound));
  EXPECT_EQ(gone.message(), "pairing not found");
  EXPECT_EQ(told.size(), 4u);
}

TEST_F(ConfigStoreTest, MigratedLegacyPairingReachesFileAtNextSave) {
  WriteAll(Path(), R"({"tokenHash": ")" + HashToken("legacy-token") +
                       R"(", "clientId": "old", "pairingCode": "123456"})");
  auto store = Open();
  EXPECT_TRUE(store->Verify("legacy-token"));
  // Its origin is not known: only a pairing without one may take its client id.
  EXPECT_EQ(store->Pair("123456", "old", "https://web.example").status().message(),
            "client id is in use by another app");
  ASSERT_TRUE(store->SetLanShareEnabled(true).ok());
  json::Value file = File();
  EXPECT_EQ(file["clients"]["old"]["tokenHash"], HashToken("legacy-token"));
  EXPECT_EQ(file["clients"]["old"]["pairedAt"], FormatRFC3339Local(now_));
  EXPECT_EQ(file["clientId"], "old");
}

// A file of zero bytes is treated as a first start, not as a parse error: a code is made and the
// file is written at once.
TEST_F(ConfigStoreTest, EmptyFileCountsAsMissing) {
  WriteAll(Path(), "");
  auto store = Open({"https://a.example"});
  EXPECT_TRUE(IsDigits(store->PairingCode(), 6));
  EXPECT_EQ(File()["pairingCode"], store->PairingCode());
}

TEST_F(ConfigStoreTest, DamagedFileIsNeverOverwritten) {
  // In turn: a cut-off object, a number where text belongs, an array at the top level, an array
  // where the client map belongs, and extra text after a complete object. Only null is accepted in
  // place of the client map, as the loading test shows.
  const char* cases[] = {"{", "{\"pairingCode\": 1}", "[1, 2]", "{\"clients\": []}", "{}x"};
  for (const char* text : cases) {
    WriteAll(Path(), text);
    auto store = NewConfigStore(Path(), {"https://a.example"});
    EXPECT_FALSE(store.ok()) << text;
    // Compares the bytes, so even a rewrite with equivalent JSON would fail. The user's damaged
    // file must remain available for repair by hand.
    EXPECT_EQ(ReadAll(Path()), text);
    EXPECT_FALSE(std::filesystem::exists(Path() + ".tmp"));
  }
}

TEST_F(ConfigStoreTest, UnreadableOrUnwritablePathGivesNoStore) {
  // config.json is a directory: reading fails with something other than "missing".
  std::filesystem::create_directory(Path());
  // Must not be mistaken for a first start: only a missing or empty file leads to defaults.
  EXPECT_FALSE(NewConfigStore(Path(), {}).ok());

  // The data directory is a regular file: the first save cannot create it.
  WriteAll(dir_.Sub("notadir"), "x");
  auto store = NewConfigStore(dir_.Sub("notadir/config.json"), {});
  EXPECT_FALSE(store.ok());
  EXPECT_EQ(ReadAll(dir_.Sub("notadir")), "x");
}

TEST_F(ConfigStoreTest, PairIssuesTokenAndRotatesCode) {
  auto store = Open({"https://app.example"});
  // Kept before pairing, because Pair replaces the code and the old one is needed to show that it
  // works only once.
  const std::string code = store->PairingCode();
  auto token = store->Pair(code, "web", "https://web.example");
  ASSERT_TRUE(token.ok()) << token.status().message();
  EXPECT_TRUE(IsHex(*token, 64)) << *token;
  EXPECT_TRUE(store->Verify(*token));
  EXPECT_TRUE(store->IsPaired());

  const std::string next = store->PairingCode();
  EXPECT_TRUE(IsDigits(next, 6));
  EXPECT_NE(next, code);  // a repeat is possible in theory: 1 in 10^6
  // This refused attempt changes nothing, so the file read below still shows the state left by the
  // first pairing.
  auto again = store->Pair(code, "other", "");
  EXPECT_EQ(again.status().message(), "invalid pairing code");

  const std::string text = ReadAll(Path());
  // Searches the raw text instead of single fields, so a token leaking into any part of the file
  // is found.
  EXPECT_EQ(text.find(*token), std::string::npos) << "token stored in clear";
  json::Value file = json::Value::parse(text);
  EXPECT_EQ(file["tokenHash"], HashToken(*token));
  EXPECT_EQ(file["clientId"], "web");
  EXPECT_EQ(file["pairingCode"], next);
  EXPECT_EQ(file["clients"]["web"], (json::Value{{"tokenHash", HashToken(*token)},
                                                 {"origin", "https://web.example"},
                                                 {"pairedAt", FormatRFC3339Local(now_)}}));
  EXPECT_EQ(file["allowedOrigins"], (json::Value{"https://app.example", "https://web.example"}));
  // No "lanShareEnabled", "tenantUrl" or "sharedSecret" here: these are still at their defaults
  // and so leave no key.
  EXPECT_EQ(Keys(file), (std::vector<std::string>{"tokenHash", "clientId", "clients",
                                                  "allowedOrigins", "pairingCode", "fleet"}));
}

TEST_F(ConfigStoreTest, PairRefusalsChangeNothing) {
  auto store = Open();
  const std::string code = store->PairingCode();
  // The store's code is random and could itself be "000000"; the second choice guarantees a code
  // that differs from it.
  const std::string wrong = code == "000000" ? "111111" : "000000";
  const std::string before = ReadAll(Path());
  struct Case {
    // The seven-digit case holds the right code plus one digit, so comparing only a prefix would
    // be caught. The last case has the right code, which is the only way to reach the client id
    // check.
    std::string code, client_id, message;
  } cases[] = {
      {"", "web", "invalid pairing code"},         {wrong, "web", "invalid pairing code"},
      {wrong, "", "invalid pairing code"},  // the code is checked first
      {code + "0", "web", "invalid pairing code"}, {code, "", "clientId is required"},
  };
  for (const Case& c : cases) {
    auto token = store->Pair(c.code, c.client_id, "");
    ASSERT_FALSE(token.ok());
    EXPECT_EQ(token.status().message(), c.message) << c.code << "/" << c.client_id;
  }
  EXPECT_EQ(store->PairingCode(), code);
  EXPECT_FALSE(store->IsPaired());
  // The file was read before the refusals; equal bytes show that none of them caused a save with
  // different content.
  EXPECT_EQ(ReadAll(Path()), before);
}

// A client id is its origin's: the same origin pairing it again replaces its pairing
// (the old token is told ended); any other origin is refused, with nothing changed and
// the code kept. No origin (a local program) counts as an origin of its own.
TEST_F(ConfigStoreTest, AClientIdIsPairedAgainOnlyFromItsOrigin) {
  struct Case {
    std::string first, second;
    bool replaces;
  } cases[] = {
      {"https://web.example", "https://web.example", true},
      {"", "", true},
      {"https://web.example", "https://evil.example", false},
      {"https://web.example", "", false},
      {"", "https://evil.example", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.first + "\" then \"" + c.second + "\"");
    TempDir dir;
    auto opened = NewConfigStore(dir.Sub("config.json"), {});
    ASSERT_TRUE(opened.ok());
    ConfigStore& store = **opened;
    std::vector<std::string> told;
    store.SetRemovalObserver([&told](const std::string& id) { told.push_back(id); });
    std::string first = Pair(store, "web", c.first);
    const std::string code = store.PairingCode();
    const std::string file = ReadAll(dir.Sub("config.json"));
    auto second = store.Pair(code, "web", c.second);
    EXPECT_EQ(store.Pairings().size(), 1u);
    if (c.replaces) {
      ASSERT_TRUE(second.ok());
      EXPECT_FALSE(store.Verify(first));
      EXPECT_TRUE(store.Verify(*second));
      EXPECT_EQ(told, std::vector<std::string>{"web"});
      EXPECT_EQ(store.Pairings()[0].origin, c.first.empty() ? "lan:web" : c.first);
      continue;
    }
    EXPECT_TRUE(second.status().Is(Code::kFailedPrecondition));
    EXPECT_EQ(second.status().message(), "client id is in use by another app");
    EXPECT_TRUE(store.Verify(first));
    EXPECT_TRUE(told.empty());
    EXPECT_EQ(store.PairingCode(), code);
    EXPECT_EQ(ReadAll(dir.Sub("config.json")), file);
  }
}

TEST_F(ConfigStoreTest, ClientWithoutOriginGetsLanOrigin) {
  auto store = Open({"https://app.example"});
  Pair(*store, "phone-1");
  Pair(*store, "phone-1");  // the origin is not listed twice
  std::vector<ClientConfig> clients = store->Pairings();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(clients[0].origin, "lan:phone-1");
  // A name, not a web origin: nothing more is trusted.
  EXPECT_EQ(store->Origins(), std::vector<std::string>{"https://app.example"});
  EXPECT_EQ(File()["allowedOrigins"], json::Value(std::vector<std::string>{"https://app.example"}));
}

TEST_F(ConfigStoreTest, PairingOrderAndLatest) {
  auto store = Open();
  EXPECT_TRUE(store->Pairings().empty());
  LatestPairing none = store->Pairing();
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.client_id, "");
  EXPECT_EQ(none.origin, "");

  // "zeta" is the last id but the first to pair, so finding it at index 0 proves that time is
  // compared before id.
  Pair(*store, "zeta", "https://z.example");
  now_ += std::chrono::seconds(1);
  Pair(*store, "alpha", "https://a.example");
  // The times are 09:00:00 for "zeta" and 09:00:01 for the other two. The tie puts "alpha" before
  // "beta", which makes "beta" the latest pairing.
  Pair(*store, "beta", "https://b.example");  // same second as "alpha": id order

  std::vector<ClientConfig> clients = store->Pairings();
  ASSERT_EQ(clients.size(), 3u);
  EXPECT_EQ(clients[0].origin, "https://z.example");
  EXPECT_EQ(clients[1].origin, "https://a.example");
  EXPECT_EQ(clients[2].origin, "https://b.example");
  LatestPairing latest = store->Pairing();
  EXPECT_TRUE(latest.found);
  EXPECT_EQ(latest.client_id, "beta");
  EXPECT_EQ(latest.origin, "https://b.example");
}

// 32 clients paired on 2020-01-01 at 00:00:00 .. 00:00:31, "c00" the oldest.
std::string FileWith32Clients(const std::string& tied_with_oldest = "") {
  json::Value clients = json::Value::object();
  for (int i = 0; i < 32; ++i) {
    char id[8], at[32];
    snprintf(id, sizeof id, "c%02d", i);
    snprintf(at, sizeof at, "2020-01-01T00:00:%02dZ", i);
    clients[id] = json::Value{
        {"tokenHash", HashToken(id)}, {"origin", "https://" + std::string(id)}, {"pairedAt", at}};
  }
  if (!tied_with_oldest.empty()) {
    clients[tied_with_oldest] = json::Value{{"tokenHash", HashToken(tied_with_oldest)},
                                            {"origin", "https://" + tied_with_oldest},
                                            {"pairedAt", "2020-01-01T00:00:00Z"}};
  }
  json::Value origins = json::Value::array();
  for (const auto& [id, client] : clients.items()) origins.push_back(client["origin"]);
  return json::Value{{"clients", clients}, {"allowedOrigins", origins}, {"pairingCode", "123456"}}
      .dump();
}

TEST_F(ConfigStoreTest, ThirtyThirdClientEvictsTheOldest) {
  struct Case {
    const char* name;
    std::string file;
    SystemTime now;
    std::vector<std::string> evicted;
  } cases[] = {
      {"oldest pairedAt goes", FileWith32Clients(), now_, {"c00"}},
      // 33 clients on disk, two with the oldest time: the lower id goes first, then c00.
      {"ties broken by id", FileWith32Clients("b-tied"), now_, {"b-tied", "c00"}},
      // A clock set back gives the new client the oldest text: it still stays.
      {"new client stays",
       FileWith32Clients(),
       std::chrono::sys_days(std::chrono::year(2019) / 1 / 1),
       {"c00"}},
  };
  for (const Case& c : cases) {
    WriteAll(Path(), c.file);
    now_ = c.now;
    auto store = Open();
    std::vector<std::string> told;
    store->SetRemovalObserver([&told](const std::string& id) { told.push_back(id); });
    std::string token = Pair(*store, "newest", "https://new.example");
    EXPECT_EQ(told, c.evicted) << c.name;
    EXPECT_EQ(store->Pairings().size(), kMaxClients) << c.name;
    EXPECT_TRUE(store->Verify(token)) << c.name;
    json::Value file = File();
    EXPECT_EQ(file["clients"].size(), kMaxClients) << c.name;
    EXPECT_TRUE(file["clients"].contains("newest")) << c.name;
    EXPECT_TRUE(file["clients"].contains("c01")) << c.name;
    // The evicted clients' origins are no longer trusted.
    std::vector<std::string> origins = store->Origins();
    EXPECT_EQ(origins.size(), kMaxClients) << c.name;
    EXPECT_NE(std::find(origins.begin(), origins.end(), "https://c01"), origins.end()) << c.name;
    for (const std::string& gone : c.evicted) {
      EXPECT_EQ(std::find(origins.begin(), origins.end(), "https://" + gone), origins.end())
          << c.name << ": " << gone;
      EXPECT_FALSE(file["clients"].contains(gone)) << c.name << ": " << gone;
      EXPECT_FALSE(store->Verify(gone)) << c.name << ": " << gone;
    }
    EXPECT_EQ(file["clientId"], "newest") << c.name;
  }
}

TEST_F(ConfigStoreTest, UnpairMovesTheLegacyMirror) {
  auto store = Open();
  std::string a = Pair(*store, "a", "https://a.example");
  now_ += std::chrono::seconds(1);
  std::string b = Pair(*store, "b", "https://b.example");
  const std::string code = store->PairingCode();
  // Each token names its own client.
  EXPECT_EQ(store->ClientOf(a), "a");
  EXPECT_EQ(store->ClientOf(b), "b");
  EXPECT_EQ(store->ClientOf(a + b), std::nullopt);

  ASSERT_TRUE(store->UnpairByToken(b).ok());
  EXPECT_FALSE(store->Verify(b));
  EXPECT_TRUE(store->Verify(a));
  EXPECT_EQ(store->PairingCode(), code);
  json::Value file = File();
  EXPECT_EQ(file["clientId"], "a");
  EXPECT_EQ(file["tokenHash"], HashToken(a));
  // b's origin goes with it.
  EXPECT_EQ(store->Origins(), std::vector<std::string>{"https://a.example"});

  ASSERT_TRUE(store->UnpairByToken(a).ok());
  EXPECT_FALSE(store->IsPaired());
  EXPECT_EQ(store->PairingCode(), code);
  EXPECT_EQ(Keys(File()), (std::vector<std::string>{"pairingCode", "fleet"}));

  Status again = store->UnpairByToken(a);
  EXPECT_EQ(again.message(), "pairing not found");
  EXPECT_TRUE(again.Is(Code::kNotFound));
  EXPECT_EQ(store->UnpairByToken("").message(), "pairing not found");
}

TEST_F(ConfigStoreTest, UnpairLegacyOnlyPairingRotatesCode) {
  // A legacy hash without a client id is not migrated into the client map.
  WriteAll(Path(), R"({"tokenHash": ")" + HashToken("legacy") + R"(", "pairingCode": "123456"})");
  auto store = Open();
  EXPECT_TRUE(store->IsPaired());
  EXPECT_TRUE(store->Verify("legacy"));
  EXPECT_EQ(store->ClientOf("legacy"), "");
  EXPECT_FALSE(store->Verify(""));
  EXPECT_FALSE(store->Summary().paired);

  ASSERT_TRUE(store->UnpairByToken("legacy").ok());
  EXPECT_FALSE(store->IsPaired());
  EXPECT_FALSE(store->Verify("legacy"));
  EXPECT_NE(store->PairingCode(), "123456");
  EXPECT_FALSE(File().contains("tokenHash"));
}

TEST_F(ConfigStoreTest, FailedSaveKeepsChangeInMemory) {
  auto store = Open();
  const std::string code = store->PairingCode();
  // A directory where the temporary file must go: no write can succeed, even as root.
  std::filesystem::create_directory(Path() + ".tmp");
  // The store wrote its file when it opened, so this is a complete valid configuration that the
  // failed saves must leave in place.
  const std::string before = ReadAll(Path());

  auto token = store->Pair(code, "web", "https://web.example");
  // The caller gets no token although the client stays paired in memory. Pairing again under the
  // same id, with the new code, replaces that entry.
  EXPECT_FALSE(token.ok());
  EXPECT_FALSE(token.status().message().empty());
  EXPECT_FALSE(store->SetLanShareEnabled(true).ok());
  EXPECT_FALSE(store->SetPullConfig("https://t.example", "s").ok());
  EXPECT_EQ(ReadAll(Path()), before);

  // Memory has every change.
  EXPECT_NE(store->PairingCode(), code);
  EXPECT_EQ(store->Pairing().client_id, "web");
  EXPECT_TRUE(store->LanShareEnabled());
  EXPECT_EQ(store->Origins(), std::vector<std::string>{"https://web.example"});
  // AgentID ignores the failure and keeps the id.
  std::string id = store->AgentID();
  EXPECT_TRUE(IsHex(id, 32));

  // The next successful save writes all of them.
  std::filesystem::remove(Path() + ".tmp");
  // The switch is already on in memory, yet the call saves all the same. That save carries the
  // pairing, the pull settings and the agent id whose own saves failed.
  ASSERT_TRUE(store->SetLanShareEnabled(true).ok());
  json::Value file = File();
  EXPECT_TRUE(file["clients"].contains("web"));
  EXPECT_EQ(file["pairingCode"], store->PairingCode());
  EXPECT_EQ(file["lanShareEnabled"], true);
  EXPECT_EQ(file["tenantUrl"], "https://t.example");
  EXPECT_EQ(file["fleet"]["agentId"], id);
}

TEST_F(ConfigStoreTest, SimpleSettings) {
  auto store = Open();
  ASSERT_TRUE(store->SetLanShareEnabled(true).ok());
  EXPECT_TRUE(store->LanShareEnabled());
  EXPECT_EQ(File()["lanShareEnabled"], true);
  ASSERT_TRUE(store->SetLanShareEnabled(false).ok());
  // Off is the default and is stored as a missing key, not as false.
  EXPECT_FALSE(File().contains("lanShareEnabled"));

  ASSERT_TRUE(store->SetPullConfig("  https://tenant.example/ \t", "\n secret ").ok());
  EXPECT_EQ(store->TenantURL(), "https://tenant.example/");
  EXPECT_EQ(store->SharedSecret(), "secret");
  EXPECT_EQ(File()["tenantUrl"], "https://tenant.example/");
  EXPECT_EQ(File()["sharedSecret"], "secret");
  // The second argument is trimmed to nothing, so both settings become empty and both keys leave
  // the file. This is how pull settings are cleared.
  ASSERT_TRUE(store->SetPullConfig("", " ").ok());
  EXPECT_EQ(store->TenantURL(), "");
  EXPECT_FALSE(File().contains("tenantUrl"));
  EXPECT_FALSE(File().contains("sharedSecret"));
}

// Pairing, unpairing and the sharing switch are logged, with the client id and never
// the token or the pairing code.
TEST_F(ConfigStoreTest, ChangesAreLoggedWithoutSecrets) {
  // Has to exist before the first change so that every line is captured.
  testing::CapturedLog log(dir_.Sub("log"));
  auto store = Open();
  const std::string code = store->PairingCode();
  auto token = store->Pair(code, "shop-till-1", "https://shop.example");
  ASSERT_TRUE(token.ok());
  ASSERT_TRUE(store->SetLanShareEnabled(true).ok());
  // Succeeds like the first call; only the log line depends on the value having changed.
  ASSERT_TRUE(store->SetLanShareEnabled(true).ok());  // no change: no line
  ASSERT_TRUE(store->SetLanShareEnabled(false).ok());
  ASSERT_TRUE(store->UnpairByToken(*token).ok());
  std::string text = log.Text();
  std::vector<std::string> messages;
  // Splits the text into lines and drops the 20 characters in front of each message. It relies on
  // every line, the last one included, ending in a newline.
  for (size_t pos = 0; pos < text.size();) {
    size_t nl = text.find('\n', pos);
    messages.push_back(text.substr(pos + 20, nl - pos - 20));  // after the time
    pos = nl + 1;
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"paired: client shop-till-1 (https://shop.example)",
                                                "LAN sharing turned on", "LAN sharing turned off",
                                                "unpaired: client shop-till-1"}));
  EXPECT_EQ(text.find(*token), std::string::npos);
  EXPECT_EQ(text.find(code), std::string::npos);
}

TEST_F(ConfigStoreTest, FleetEnrollment) {
  auto store = Open();
  EXPECT_FALSE(store->FleetEnrolled().has_value());
  EXPECT_EQ(store->UpdateFleetChannel("beta").message(), "not enrolled");

  // Agent id: the one given, else the stored one, else a new one.
  ASSERT_TRUE(store->SetFleetEnrollment("https://c.example", "", "Desk", "dt", "").ok());
  std::string made = store->FleetEnrolled()->agent_id;
  EXPECT_TRUE(IsHex(made, 32));
  ASSERT_TRUE(store->SetFleetEnrollment("https://c.example", "", "Desk", "dt2", "").ok());
  EXPECT_EQ(store->FleetEnrolled()->agent_id, made);
  // A given id wins over the stored one and replaces it for good: AgentID() returns it from here
  // on.
  ASSERT_TRUE(store->SetFleetEnrollment("https://c.example/", "cloud-id", "Desk", "dt3", "").ok());
  EXPECT_EQ(store->AgentID(), "cloud-id");

  ASSERT_TRUE(store->UpdateFleetChannel("beta").ok());
  std::optional<FleetConfig> fleet = store->FleetEnrolled();
  ASSERT_TRUE(fleet.has_value());
  // Fields in order: agent id, display name, cloud URL, device token, update channel. The URL
  // keeps its final slash, as it is stored without being normalised.
  EXPECT_EQ(*fleet, (FleetConfig{"cloud-id", "Desk", "https://c.example/", "dt3", "beta"}));
  EXPECT_EQ(File()["fleet"], (json::Value{{"agentId", "cloud-id"},
                                          {"displayName", "Desk"},
                                          {"cloudBaseURL", "https://c.example/"},
                                          {"deviceToken", "dt3"},
                                          {"updateChannel", "beta"}}));

  ASSERT_TRUE(store->RevokeFleetEnrollment().ok());
  EXPECT_FALSE(store->FleetEnrolled().has_value());
  // The agent id outlives the enrollment, so a later enrollment without an id of its own continues
  // under "cloud-id".
  EXPECT_EQ(File()["fleet"], (json::Value{{"agentId", "cloud-id"}}));
  EXPECT_EQ(store->UpdateFleetChannel("beta").message(), "not enrolled");

  // Half an enrollment is no enrollment.
  ASSERT_TRUE(store->SetFleetEnrollment("https://c.example", "", "", "", "").ok());
  EXPECT_FALSE(store->FleetEnrolled().has_value());
}

}  // namespace
}  // namespace plovex::config
