/*
 * Checks the file form from both sides: the exact text of a full and of a nearly empty record, a
 * round trip, decoding over defaults and the rejection of bad text. One full record serves both
 * the text comparison and the round trip, so a new member is covered by them once it is set there.
 * The decoding tests run through tables of cases and print the name or text of the one that fails.
 */
#include "config/persistent_config.h"

#include <gtest/gtest.h>

namespace plovex::config {
namespace {

PersistentConfig FullRecord() {
  PersistentConfig c;
  c.token_hash = "h2";
  c.client_id = "b";
  // Added before "a" on purpose or not, "b" still comes second in the expected text, because the
  // map sorts by id.
  c.clients["b"] = ClientConfig{"h2", "https://b.example", "2025-03-04T10:15:31+01:00"};
  // The empty origin and time show that these two keys are left out of a client.
  c.clients["a"] = ClientConfig{"h1", "", ""};
  c.allowed_origins = {"https://app.example", "https://b.example"};
  // The leading zero survives because the code is kept as a string, not a number.
  c.pairing_code = "012345";
  c.lan_share_enabled = true;
  c.fleet = FleetConfig{"id", "Front desk", "https://cloud.example", "dt", "beta"};
  c.tenant_url = "https://tenant.example";
  c.shared_secret = "s3cret";
  return c;
}

TEST(PersistentConfigTest, EncodesMembersInOrderWithTwoSpaceIndent) {
  EXPECT_EQ(json::EncodeFile(EncodePersistentConfig(FullRecord())),
            R"({
  "tokenHash": "h2",
  "clientId": "b",
  "clients": {
    "a": {
      "tokenHash": "h1"
    },
    "b": {
      "tokenHash": "h2",
      "origin": "https://b.example",
      "pairedAt": "2025-03-04T10:15:31+01:00"
    }
  },
  "allowedOrigins": [
    "https://app.example",
    "https://b.example"
  ],
  "pairingCode": "012345",
  "lanShareEnabled": true,
  "fleet": {
    "agentId": "id",
    "displayName": "Front desk",
    "cloudBaseURL": "https://cloud.example",
    "deviceToken": "dt",
    "updateChannel": "beta"
  },
  "tenantUrl": "https://tenant.example",
  "sharedSecret": "s3cret"
})");
}

TEST(PersistentConfigTest, EmptyRecordKeepsOnlyCodeAndFleet) {
  PersistentConfig c;
  c.pairing_code = "999999";
  EXPECT_EQ(json::EncodeFile(EncodePersistentConfig(c)),
            "{\n  \"pairingCode\": \"999999\",\n  \"fleet\": {}\n}");
}

TEST(PersistentConfigTest, RoundTrip) {
  std::string text = json::EncodeFile(EncodePersistentConfig(FullRecord()));
  // With empty defaults, a member lost in encoding shows up as a difference instead of being
  // filled in.
  Result<PersistentConfig> back = DecodePersistentConfig(text, PersistentConfig{});
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_EQ(*back, FullRecord());
}

TEST(PersistentConfigTest, DecodesOverDefaults) {
  PersistentConfig defaults;
  defaults.allowed_origins = {"https://default.example"};
  // One default client makes the counts below telling: 1 means "x" was kept or, in the last case,
  // replaced by "a", where a merge would give 2.
  defaults.clients["x"] = ClientConfig{"hx", "", ""};
  struct Case {
    const char* name;
    const char* text;
    std::vector<std::string> origins;
    size_t clients;
  } cases[] = {
      {"empty object keeps defaults", "{}", {"https://default.example"}, 1},
      {"null keeps defaults", "null", {"https://default.example"}, 1},
      {"list replaces, no merge",
       R"({"allowedOrigins": ["https://only.example"]})",
       {"https://only.example"},
       1},
      {"empty list replaces too", R"({"allowedOrigins": []})", {}, 1},
      {"null clients become empty", R"({"clients": null})", {"https://default.example"}, 0},
      {"unknown keys ignored",
       R"({"future": {"x": 1}, "clients": {"a": {"tokenHash": "h"}}})",
       {"https://default.example"},
       1},
  };
  for (const Case& c : cases) {
    Result<PersistentConfig> got = DecodePersistentConfig(c.text, defaults);
    // Has to stop the test on failure, since the next lines dereference the result.
    ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
    EXPECT_EQ(got->allowed_origins, c.origins) << c.name;
    EXPECT_EQ(got->clients.size(), c.clients) << c.name;
  }
}

TEST(PersistentConfigTest, RejectsDamagedText) {
  const char* cases[] = {
      "{",
      "[]",
      "\"text\"",
      "{} {}",
      R"({"clients": 5})",
      R"({"clients": {"a": "h"}})",
      R"({"pairingCode": 123456})",
      R"({"allowedOrigins": "https://a.example"})",
      R"({"lanShareEnabled": "true"})",
      R"({"fleet": []})",
      R"({"fleet": {"deviceToken": 7}})",
  };
  for (const char* text : cases) {
    Result<PersistentConfig> got = DecodePersistentConfig(text, PersistentConfig{});
    ASSERT_FALSE(got.ok()) << text;
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the message begins with the prefix.
    EXPECT_EQ(got.status().message().rfind("parse config: ", 0), 0u) << got.status().message();
  }
}

}  // namespace
}  // namespace plovex::config
