/*
 * Checks the encoded text without a store and with an empty one, then pairs two clients in a store
 * under a temporary directory and compares the whole JSON value.
 */
#include "config/pairings_body.h"

#include <gtest/gtest.h>

#include "config/config_store.h"
#include "testing/file_io.h"
#include "testing/temp_dir.h"

namespace plovex::config {
namespace {

TEST(PairingsBodyTest, WithoutStore) {
  EXPECT_EQ(json::EncodeBody(PairingsBody(nullptr)),
            "{\"clientId\":\"\",\"clients\":null,\"origin\":\"\",\"paired\":false}\n");
}

TEST(PairingsBodyTest, ListsClientsOldestFirstWithoutIds) {
  testing::TempDir dir;
  SystemTime now = std::chrono::sys_days(std::chrono::year(2025) / 1 / 1);
  // The store's clock reads `now` by reference, so changing the variable below moves its time.
  auto store = NewConfigStore(dir.Sub("config.json"), {}, [&now] { return now; });
  ASSERT_TRUE(store.ok());
  EXPECT_EQ(json::EncodeBody(PairingsBody(store->get())),
            "{\"clientId\":\"\",\"clients\":[],\"origin\":\"\",\"paired\":false}\n");

  ASSERT_TRUE((*store)->Pair((*store)->PairingCode(), "web", "https://web.example").ok());
  // pairedAt holds whole seconds, so a smaller step could leave both clients with the same text.
  now += std::chrono::seconds(1);
  ASSERT_TRUE((*store)->Pair((*store)->PairingCode(), "phone", "").ok());
  json::Value body = PairingsBody(store->get());
  // The expected token hashes are taken from the store's own data, since each pairing makes them
  // anew.
  PersistentConfig data = (*store)->Snapshot();
  json::Value expected = {
      {"clientId", "phone"},
      {"clients",
       {{{"tokenHash", data.clients["web"].token_hash},
         {"origin", "https://web.example"},
         {"pairedAt", FormatRFC3339Local(now - std::chrono::seconds(1))}},
        {{"tokenHash", data.clients["phone"].token_hash},
         {"origin", "lan:phone"},
         {"pairedAt", FormatRFC3339Local(now)}}}},
      {"origin", "lan:phone"},
      {"paired", true},
  };
  EXPECT_EQ(body, expected);
}

}  // namespace
}  // namespace plovex::config
