#include "config/pairings_body.h"

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "testing/file_io.h"
#include "testing/temp_dir.h"

namespace plovex::config {
namespace {

TEST(PairingsBodyTest, WithoutStore) {
  EXPECT_EQ(json::EncodeBody(PairingsBody(nullptr, Caller::ComputerOwner())),
            "{\"clientId\":\"\",\"clients\":null,\"origin\":\"\",\"paired\":false}\n");
}

// The owner of the computer sees every pairing, oldest first, each with its client id;
// an app sees its own pairing only (another app's origin tells it nothing).
TEST(PairingsBodyTest, TheOwnerSeesEveryPairingAnAppItsOwn) {
  testing::TempDir dir;
  SystemTime now = std::chrono::sys_days(std::chrono::year(2025) / 1 / 1);
  auto store = NewConfigStore(dir.Sub("config.json"), {}, [&now] { return now; });
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(json::EncodeBody(PairingsBody(store->get(), Caller::ComputerOwner())),
            "{\"clientId\":\"\",\"clients\":[],\"origin\":\"\",\"paired\":false}\n");

  ASSERT_TRUE((*store)->Pair((*store)->PairingCode(), "web", "https://web.example").ok());
  now += std::chrono::seconds(1);
  ASSERT_TRUE((*store)->Pair((*store)->PairingCode(), "phone", "").ok());
  PersistentConfig data = (*store)->Snapshot();
  const json::Value web = {{"tokenHash", data.clients["web"].token_hash},
                           {"origin", "https://web.example"},
                           {"pairedAt", FormatRFC3339Local(now - std::chrono::seconds(1))},
                           {"clientId", "web"}};
  const json::Value phone = {{"tokenHash", data.clients["phone"].token_hash},
                             {"origin", "lan:phone"},
                             {"pairedAt", FormatRFC3339Local(now)},
                             {"clientId", "phone"}};
  struct Case {
    Caller caller;
    json::Value body;
  } cases[] = {
      {Caller::ComputerOwner(),
       {{"clientId", "phone"},
        {"clients", {web, phone}},
        {"origin", "lan:phone"},
        {"paired", true}}},
      {Caller::App("web"),
       {{"clientId", "web"},
        {"clients", {web}},
        {"origin", "https://web.example"},
        {"paired", true}}},
      {Caller::App("gone"),
       {{"clientId", ""}, {"clients", json::Value::array()}, {"origin", ""}, {"paired", false}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PairingsBody(store->get(), c.caller), c.body) << c.caller.client_id;
  }
  EXPECT_EQ(PairingFor((*store)->Summary(), Caller::App("web")).origin, "https://web.example");
  EXPECT_EQ(PairingFor((*store)->Summary(), Caller::ComputerOwner()).client_id, "phone");
}

}  // namespace
}  // namespace plovex::config
