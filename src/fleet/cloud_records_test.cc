/*
 * Pins the JSON text of the cloud records and the leniency of their decoders. Encoders are checked
 * by comparing whole strings, so key order and escaping count as much as the values. Decoders are
 * fed complete, partial, wrongly typed and cut bodies; the configuration test also sends a decoded
 * record through the agent's own encoder to cover both key styles at once.
 */
#include "fleet/cloud_records.h"

#include <gtest/gtest.h>

namespace plovex::fleet {
namespace {

// EncodeBody ends its text with one extra byte after the JSON; dropping it lets the expected
// strings end at the closing brace.
std::string Compact(const json::Value& v) {
  std::string s = json::EncodeBody(v);
  s.pop_back();
  return s;
}

TEST(CloudRecordsTest, EnrollRequestShape) {
  CloudEnrollRequest r{"123456", "abc", "Desk <1>", "2.3.25", "linux", "linux/amd64", "amd64"};
  EXPECT_EQ(Compact(ToJson(r)),
            R"({"code":"123456","agent_id":"abc","display_name":"Desk \u003c1\u003e",)"
            R"("version":"2.3.25","platform":"linux","os_version":"linux/amd64",)"
            R"("architecture":"amd64"})");
}

TEST(CloudRecordsTest, HeartbeatShape) {
  HeartbeatRequest hb;
  hb.version = "2.3.25";
  hb.platform = "linux";
  hb.architecture = "amd64";
  hb.os_version = "linux/amd64";
  // A default record has no counts, hence null for both maps, and no "last_error" key, since the
  // error is empty.
  EXPECT_EQ(Compact(ToJson(hb)),
            R"({"version":"2.3.25","platform":"linux","architecture":"amd64",)"
            R"("os_version":"linux/amd64","capabilities":{"total":0,"byType":null,)"
            R"("byMediaSize":null},"queue_counts":{"total":0,"queued":0,"processing":0,)"
            R"("completed":0,"failed":0,"cancelled":0}})");
  hb.printers.total = 2;
  hb.printers.by_type = {{"zpl", 1}, {"pdf", 2}};
  // An engaged but empty map must come out as {} and not as the null seen above.
  hb.printers.by_media_size = std::map<std::string, int64_t>{};
  hb.last_error = "boom";
  std::string text = Compact(ToJson(hb));
  // "zpl" was put in first, yet "pdf" is expected first, because the std::map orders its keys.
  EXPECT_NE(text.find(R"("capabilities":{"total":2,"byType":{"pdf":2,"zpl":1},"byMediaSize":{}})"),
            std::string::npos)
      << text;
  EXPECT_TRUE(text.ends_with(R"(,"last_error":"boom"})")) << text;
}

TEST(CloudRecordsTest, PlatformNames) {
  PlatformInfo p = ThisPlatform();
  // The version is spelled out here, so this line has to change together with kVersion.
  EXPECT_EQ(p.version, "2.3.25");
  EXPECT_EQ(p.os_version, p.platform + "/" + p.architecture);
#if defined(__linux__) && defined(__x86_64__)
  EXPECT_EQ(p.os_version, "linux/amd64");
#endif
}

TEST(CloudRecordsTest, EnrollAnswer) {
  auto a = DecodeEnrollAnswer(R"({"data":{"agent_id":"a1","token":"t1","extra":1},"x":[]})");
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(a->agent_id, "a1");
  EXPECT_EQ(a->token, "t1");
  struct Case {
    std::string body;
    bool ok;
  } cases[] = {
      {R"({"data":{"agent_id":"a1"}})", true},  // the caller checks for missing members
      {R"({})", true},
      {R"(null)", true},
      {R"({"data":null})", true},
      {R"({"data":{"agent_id":5,"token":"t"}})", false},
      {R"({"data":"text"})", false},
      {R"([1,2])", false},
      {R"({"data":{"agent_id":"a")", false},  // cut
      {"", false},
  };
  // The bodies marked true include those with no "data" at all: they decode to empty members, and
  // only a wrong type or broken JSON is refused.
  for (const auto& c : cases) EXPECT_EQ(DecodeEnrollAnswer(c.body).ok(), c.ok) << c.body;
  // The whole message is compared, so the value, the field name and the expected type all belong
  // to the tested behaviour.
  EXPECT_EQ(DecodeEnrollAnswer(R"({"data":{"agent_id":5}})").status().message(),
            R"(json: cannot unmarshal number 5 into field "agent_id" of type string)");
}

TEST(CloudRecordsTest, ConfigurationMapping) {
  auto c = DecodeConfigurationAnswer(
      R"({"data":{"agent_id":"a","tenant_id":"t","store_id":"s","heartbeat_interval":30,)"
      R"("update_channel":"beta","notification_policy":"n","config_policy":"c",)"
      R"("workstation_overrides":{"z":[1,{"b":null}],"a":"x"},)"
      R"("printer_mappings":[{"to":{"id":7},"from":"A"},{}],"unknown":true}})");
  ASSERT_TRUE(c.ok()) << c.status().message();
  EXPECT_EQ(c->heartbeat_interval_seconds, 30);
  EXPECT_EQ(c->update_channel, "beta");
  // Sorting reaches into nested values: "z","a" becomes "a","z", and the mapping inside the array
  // goes from "to","from" to "from","to". The inner null and the empty mapping survive, while
  // "unknown" is gone.
  EXPECT_EQ(Compact(ToJson(*c)),
            R"({"agentId":"a","tenantId":"t","storeId":"s","heartbeatIntervalSeconds":30,)"
            R"("updateChannel":"beta","notificationPolicy":"n","configPolicy":"c",)"
            R"("workstationOverrides":{"a":"x","z":[1,{"b":null}]},)"
            R"("printerMappings":[{"from":"A","to":{"id":7}},{}]})");

  // Without "data" the record stays at its defaults, and the interval is the one key still
  // written.
  auto empty = DecodeConfigurationAnswer(R"({"ok":true})");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(Compact(ToJson(*empty)), R"({"heartbeatIntervalSeconds":0})");

  // One wrong type per body: a quoted number and a fraction are no integer, and a mapping list
  // must be an array whose elements are objects.
  for (std::string bad :
       {R"({"data":{"heartbeat_interval":"60"}})", R"({"data":{"heartbeat_interval":1.5}})",
        R"({"data":{"update_channel":true}})", R"({"data":{"workstation_overrides":[1]}})",
        R"({"data":{"printer_mappings":{"a":1}}})", R"({"data":{"printer_mappings":[1]}})",
        R"({"data":[]})"}) {
    EXPECT_FALSE(DecodeConfigurationAnswer(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace plovex::fleet
