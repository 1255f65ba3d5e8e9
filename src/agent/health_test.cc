#include "agent/health.h"

#include <gtest/gtest.h>

#include "version.h"

namespace plovex::agent {
namespace {

// The origin is not part of this request, because the functions under test take it as a separate
// argument. The default kUnknown matters: the tables below expect a loopback peer of unknown user
// to be treated like the user's own, and only kOther to be turned away.
http::Request PeerRequest(std::string remote_addr, http::PeerUser user = http::PeerUser::kUnknown,
                          std::string peer_id = "") {
  http::Request req;
  req.remote_addr = std::move(remote_addr);
  req.peer_user = user;
  req.peer_id = std::move(peer_id);
  return req;
}

// Collects keys in iteration order, so comparing the result checks the order as well as the set.
// The expected lists are alphabetical, and a new key has to be put in its sorted place.
std::vector<std::string> Keys(const json::Value& obj) {
  std::vector<std::string> keys;
  for (auto it = obj.begin(); it != obj.end(); ++it) keys.push_back(it.key());
  return keys;
}

using KeysT = std::vector<std::string>;

// Leaves lan_share_enabled and pairing_code at their defaults. A test that needs those fills a
// StoreSnapshot itself, as PresentComponents does.
StoreSnapshot Store(bool paired, int64_t clients, std::string id = "", std::string origin = "") {
  StoreSnapshot s;
  s.paired = paired;
  s.client_count = clients;
  s.last_client_id = std::move(id);
  s.last_client_origin = std::move(origin);
  return s;
}

// kFeatures as a JSON list.
std::string FeaturesText() {
  std::string out = "[";
  for (std::string_view f : kFeatures)
    out += (out.size() > 1 ? ",\"" : "\"") + std::string(f) + "\"";
  return out + "]";
}

TEST(Health, AbsentComponents) {
  HealthInputs in;
  in.listen = "127.0.0.1:9419";
  in.show_pairing_code = true;  // no store: still no code
  json::Value h = BuildHealth(in);
  EXPECT_EQ(Keys(h), (KeysT{"agent", "attention", "clientCount", "features", "lanHttpURLs",
                            "lanHttpsPort", "lanHttpsURLs", "lanShareEnabled", "listen", "paired",
                            "platform", "relay", "status", "version"}));
  EXPECT_EQ(json::EncodeBody(h),
            std::string("{\"agent\":\"plovex-print-agent\",\"attention\":{\"failedJobs\":0,"
                        "\"printers\":[],\"waitingJobs\":0,\"waitingPrinters\":[]},"
                        "\"clientCount\":0,\"features\":" +
                        FeaturesText() +
                        ",\"lanHttpURLs\":null,"
                        "\"lanHttpsPort\":\"9443\",\"lanHttpsURLs\":null,\"lanShareEnabled\":false,"
                        "\"listen\":\"127.0.0.1:9419\",\"paired\":false,\"platform\":\"") +
                kPlatform +
                "\",\"relay\":{\"active\":false,\"consecutiveFailures\":0},\"status\":\"ok\","
                "\"version\":\"" +
                kVersion + "\"}\n");
}

TEST(Health, PresentComponents) {
  HealthInputs in;
  in.listen = "0.0.0.0:8080";
  in.show_pairing_code = true;
  in.store = StoreSnapshot{.paired = true,
                           .client_count = 2,
                           .lan_share_enabled = true,
                           .pairing_code = "042117",
                           .last_client_id = "c1",
                           .last_client_origin = "https://app.example"};
  in.queue = JobCounts{6, 1, 1, 2, 1, 1};
  in.unseen_failed_jobs = 1;
  in.printer_count = 3;
  in.lan_ipv4s = {"192.168.1.20", "10.0.0.5"};
  json::Value relay = json::Value::object();
  relay["active"] = true;
  relay["consecutiveFailures"] = 4;
  relay["lastError"] = "boom";
  in.relay = relay;

  json::Value h = BuildHealth(in);
  EXPECT_EQ(Keys(h),
            (KeysT{"agent", "attention", "clientCount", "features", "lanHttpURLs", "lanHttpsPort",
                   "lanHttpsURLs", "lanShareEnabled", "listen", "paired", "pairingCode", "platform",
                   "printerCount", "queue", "relay", "status", "version"}));
  EXPECT_EQ(h["clientCount"], 2);
  EXPECT_EQ(h["lanHttpURLs"], json::Value({"http://192.168.1.20:8080", "http://10.0.0.5:8080"}));
  EXPECT_EQ(h["lanHttpsURLs"], json::Value({"https://192.168.1.20:9443", "https://10.0.0.5:9443"}));
  EXPECT_EQ(h["lanShareEnabled"], true);
  EXPECT_EQ(h["paired"], true);
  EXPECT_EQ(h["pairingCode"], "042117");
  EXPECT_EQ(h["printerCount"], 3);
  // Records keep their field order.
  EXPECT_EQ(json::EncodeBody(h["queue"]),
            "{\"total\":6,\"queued\":1,\"processing\":1,\"completed\":2,\"failed\":1,"
            "\"cancelled\":1}\n");
  EXPECT_EQ(Keys(h["relay"]), (KeysT{"active", "consecutiveFailures", "lastError"}));

  EXPECT_EQ(json::EncodeBody(h["attention"]),
            "{\"failedJobs\":1,\"printers\":[],\"waitingJobs\":0,\"waitingPrinters\":[]}\n");

  // Without the right to the code the LAN addresses and the attention are withheld as well.
  in.show_pairing_code = false;
  h = BuildHealth(in);
  EXPECT_FALSE(h.contains("pairingCode"));
  EXPECT_FALSE(h.contains("attention"));
  EXPECT_EQ(json::EncodeBody(h["features"]), FeaturesText() + "\n") << "features are for everybody";
  EXPECT_TRUE(h["lanHttpURLs"].is_null());
  EXPECT_TRUE(h["lanHttpsURLs"].is_null());
}

TEST(Health, AttentionReasons) {
  printer::Info info;
  info.id = "front";
  info.name = "Front Desk";
  info.state = "stopped";
  info.state_reasons = {"toner-low-warning", "media-empty-error", "paused"};
  std::optional<PrinterAttention> need = AttentionOf(info);
  ASSERT_TRUE(need);
  EXPECT_EQ(*need, (PrinterAttention{"front",
                                     "Front Desk",
                                     {"media-empty-error", "paused"},
                                     "Out of paper, the queue is paused"}));
  info.state_reasons = {"toner-low-warning", "none"};
  EXPECT_EQ(AttentionOf(info), std::nullopt);

  HealthInputs in;
  in.show_pairing_code = true;
  in.queue = JobCounts{4, 0, 0, 1, 3, 0};
  in.unseen_failed_jobs = 3;
  in.printer_attention = {
      {"front", "Front Desk", {"media-empty-error"}, "Out of paper"},
      {"back", "Back Office", {"paused", "door-open"}, "Paused, a door is open"}};
  in.waiting_printers = {
      {"10.0.0.7:9100", {"printer-unreachable"}, "Waiting for the printer at 10.0.0.7", 2},
      {"10.0.0.8:9100", {"media-empty-error"}, "Label printer at 10.0.0.8: out of labels", 1}};
  EXPECT_EQ(json::EncodeBody(BuildHealth(in)["attention"]),
            "{\"failedJobs\":3,\"printers\":[{\"id\":\"front\",\"name\":\"Front Desk\","
            "\"reasons\":[\"media-empty-error\"],\"words\":\"Out of paper\"},{\"id\":\"back\","
            "\"name\":\"Back Office\",\"reasons\":[\"paused\",\"door-open\"],"
            "\"words\":\"Paused, a door is open\"}],\"waitingJobs\":3,\"waitingPrinters\":["
            "{\"address\":\"10.0.0.7:9100\",\"reasons\":[\"printer-unreachable\"],"
            "\"message\":\"Waiting for the printer at 10.0.0.7\",\"jobs\":2},"
            "{\"address\":\"10.0.0.8:9100\",\"reasons\":[\"media-empty-error\"],"
            "\"message\":\"Label printer at 10.0.0.8: out of labels\",\"jobs\":1}]}\n");
  // Jobs waiting for a printer stay "processing" in the queue counts.
  EXPECT_EQ(BuildHealth(in)["queue"]["processing"], 0);
}

TEST(Support, NewestFailedJobsAndARedactedLog) {
  std::vector<jobs::JobRecord> failed;
  // A fixed instant, 56 times 365 days after the default time point, instead of the current time.
  // Every run therefore formats the same times.
  const SystemTime base = SystemTime() + std::chrono::hours(24 * 365 * 56);
  // The records go in oldest first, with job-24 the newest, while the document lists the newest
  // first. A builder that merely kept the input order would fail.
  for (int i = 0; i < 25; ++i) {
    jobs::JobRecord r;
    r.job.id = "job-" + std::to_string(i);
    // Even numbers are system jobs and odd ones tcp jobs. Both printer_id and address are set on
    // every record, so the printer field shows which one the destination selects.
    r.job.destination = i % 2 == 0 ? "system" : "tcp";
    r.job.printer_id = "front";
    r.job.address = "10.0.0.9:9100";
    // Set only so that the search at the end can show that no payload text reaches the document.
    r.job.payload_base64 = "U0VDUkVUIFBBWUxPQUQ=";
    r.status.id = r.job.id;
    r.status.state = "failed";
    r.status.error = "media-empty";
    r.status.updated_at = base + std::chrono::seconds(i);
    failed.push_back(r);
  }
  json::Value s = BuildSupport(failed, {"2026/12/17 02:00:00 Pairing code: 042117",
                                        "2026/12/17 02:00:01 job job-3 failed on front: x"});
  // An assertion, because the lines below index into the list and need it to be full.
  ASSERT_EQ(s["failedJobs"].size(), kSupportFailedJobs);
  EXPECT_EQ(json::EncodeBody(s["failedJobs"][0]),
            "{\"id\":\"job-24\",\"printer\":\"front\",\"error\":\"media-empty\",\"time\":\"" +
                FormatRFC3339Nano(base + std::chrono::seconds(24)) + "\"}\n");
  // Entry 1 is job-23, an odd number and so a tcp job: it is named by its address.
  EXPECT_EQ(s["failedJobs"][1]["printer"], "10.0.0.9:9100");
  // The last of 20 entries is 24 - 19 = 5, so job-0 to job-4 are the ones left out.
  EXPECT_EQ(s["failedJobs"][19]["id"], "job-5");
  // Only the code itself is replaced. The time and the words before it stay, and a line without a
  // code is unchanged.
  EXPECT_EQ(s["log"], json::Value({"2026/12/17 02:00:00 Pairing code: (redacted)",
                                   "2026/12/17 02:00:01 job job-3 failed on front: x"}));
  // Searches the whole encoded document, so the code or the payload would be found in whatever
  // field it turned up.
  std::string text = json::EncodeBody(s);
  EXPECT_EQ(text.find("042117"), std::string::npos);
  EXPECT_EQ(text.find("U0VDUkVU"), std::string::npos);
}

// A fixed token makes the agent paired without a store or a client, and the client count stays 0.
// Without one, the store's own flag decides, and a missing store gives the same answer as an empty
// one.
TEST(Health, PairedAndCounts) {
  struct Case {
    bool fixed_token;
    std::optional<StoreSnapshot> store;
    bool paired;
    int64_t clients;
  } cases[] = {
      {true, std::nullopt, true, 0},  // fixed token, no store
      {true, StoreSnapshot{}, true, 0},   {false, Store(true, 1), true, 1},
      {false, StoreSnapshot{}, false, 0}, {false, std::nullopt, false, 0},
  };
  for (const auto& c : cases) {
    HealthInputs in;
    in.fixed_token = c.fixed_token;
    in.store = c.store;
    json::Value h = BuildHealth(in);
    EXPECT_EQ(h["paired"], c.paired);
    EXPECT_EQ(h["clientCount"], c.clients);
    // Both documents must agree on paired for the same inputs. Diagnostics has no clientCount to
    // compare.
    json::Value d = BuildDiagnostics(in);
    EXPECT_EQ(d["paired"], c.paired);
  }
}

TEST(Health, PrinterCountOnlyForANonEmptyList) {
  // An unknown count and a count of zero look the same in health: the key is left out. Diagnostics
  // differs and reports 0.
  for (std::optional<int64_t> count : {std::optional<int64_t>(), std::optional<int64_t>(0)}) {
    HealthInputs in;
    in.printer_count = count;
    EXPECT_FALSE(BuildHealth(in).contains("printerCount"));
  }
}

// Only the addresses the plain listener listens on: a listener on 127.0.0.1 (the
// loopback fall-back too) has no LAN URL.
TEST(Health, LanURLsOfTheListenedAddresses) {
  struct Case {
    std::string listen;
    std::vector<std::string> urls;
  } cases[] = {
      {"0.0.0.0:9419", {"http://10.1.2.3:9419", "http://192.168.5.6:9419"}},
      {"[::]:7000", {"http://10.1.2.3:7000", "http://192.168.5.6:7000"}},
      {"0.0.0.0", {"http://10.1.2.3:9419", "http://192.168.5.6:9419"}},  // no port
      {"", {"http://10.1.2.3:9419", "http://192.168.5.6:9419"}},
      {":8080", {"http://10.1.2.3:8080", "http://192.168.5.6:8080"}},
      {"192.168.5.6:8080", {"http://192.168.5.6:8080"}},
      {"127.0.0.1:5000", {}},
      {"127.0.0.1", {}},
      {"localhost:9419", {}},
      {"[::1]:9419", {}},
      {"10.9.9.9:9419", {}},  // not an address of this computer now
  };
  for (const auto& c : cases) {
    EXPECT_EQ(LanHttpURLs({"10.1.2.3", "192.168.5.6"}, c.listen), c.urls) << c.listen;
  }
  EXPECT_EQ(LanHttpsURLs({"10.1.2.3"}), std::vector<std::string>{"https://10.1.2.3:9443"});
}

TEST(Diagnostics, AbsentComponents) {
  HealthInputs in;
  in.listen = "127.0.0.1:9419";
  json::Value d = BuildDiagnostics(in);
  EXPECT_EQ(Keys(d), (KeysT{"checks", "client", "listen", "paired", "platform", "printerCount",
                            "printerError", "queue", "status", "version"}));
  EXPECT_EQ(json::EncodeBody(d["checks"]),
            "[{\"message\":\"printer cache unavailable\",\"name\":\"printer enumeration\","
            "\"passed\":false},{\"name\":\"durable job store\",\"passed\":false}]\n");
  EXPECT_EQ(json::EncodeBody(d["client"]),
            "{\"clientId\":\"\",\"origin\":\"\",\"paired\":false}\n");
  EXPECT_EQ(d["printerCount"], 0);
  EXPECT_EQ(d["printerError"], "printer cache unavailable");
  EXPECT_EQ(json::EncodeBody(d["queue"]),
            "{\"total\":0,\"queued\":0,\"processing\":0,\"completed\":0,\"failed\":0,"
            "\"cancelled\":0}\n");
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["version"], kVersion);
  EXPECT_EQ(d["platform"], kPlatform);
}

TEST(Diagnostics, PresentComponents) {
  HealthInputs in;
  in.listen = "127.0.0.1:9419";
  in.store = Store(true, 1, "c1", "https://app.example");
  in.queue = JobCounts{3, 0, 1, 2, 0, 0};
  in.listing = PrinterListing{true, 2, ""};
  json::Value d = BuildDiagnostics(in);
  EXPECT_EQ(json::EncodeBody(d["checks"]),
            "[{\"message\":\"\",\"name\":\"printer enumeration\",\"passed\":true},"
            "{\"name\":\"durable job store\",\"passed\":true}]\n");
  EXPECT_EQ(json::EncodeBody(d["client"]),
            "{\"clientId\":\"c1\",\"origin\":\"https://app.example\",\"paired\":true}\n");
  EXPECT_EQ(d["printerCount"], 2);
  EXPECT_EQ(d["printerError"], "");
  EXPECT_EQ(d["queue"]["total"], 3);

  // A failed listing is reported inside the document, with no count.
  in.listing = PrinterListing{.ok = false, .count = 5, .error = "lpstat: no scheduler"};
  d = BuildDiagnostics(in);
  EXPECT_EQ(d["checks"][0]["passed"], false);
  EXPECT_EQ(d["checks"][0]["message"], "lpstat: no scheduler");
  EXPECT_EQ(d["printerCount"], 0);
  EXPECT_EQ(d["printerError"], "lpstat: no scheduler");

  // A client paired without an origin does not count as paired here.
  in.store->last_client_origin = "";
  d = BuildDiagnostics(in);
  EXPECT_EQ(d["client"]["paired"], false);
  EXPECT_EQ(d["paired"], true);
}

// The code is for the user to read: the user's own programs, the agent's own page and
// the start-up list's pages on this computer get it, no other page.
TEST(ShowPairingCode, OnlyTheUsersOwnProgramsPageAndStartupOrigins) {
  OriginPolicy policy({" https://shop.example ", "null"},
                      [] { return std::vector<std::string>{"https://paired.example"}; });
  struct Case {
    std::string peer;
    std::string origin;
    bool show;
  } cases[] = {
      {"127.0.0.1:5000", "", true},  // no "Origin": not a browser page
      {"[::1]:5000", "", true},
      {"127.0.0.1:5000", "http://127.0.0.1:9419", true},  // the agent's own page
      {"127.0.0.1:5000", "http://localhost:9419", true},
      {"127.0.0.1:5000", "https://shop.example", true},
      // A page on another port of this computer, one that only paired once, "null".
      {"127.0.0.1:5000", "http://localhost:3000", false},
      {"127.0.0.1:5000", "http://127.0.0.1:8081", false},
      {"127.0.0.1:5000", "http://[::1]:8080", false},
      {"127.0.0.1:5000", "https://paired.example", false},
      {"127.0.0.1:5000", "null", false},
      {"127.0.0.1:5000", "https://evil.example", false},
      {"127.0.0.1:5000", "https://shop.example/", false},  // exact comparison
      {"127.0.0.1:5000", "http://localhost.evil.example", false},
      // A device on the LAN never gets it, whatever it sends.
      {"192.168.1.30:5000", "", false},
      {"192.168.1.30:5000", "https://shop.example", false},
      {"[fe80::1]:5000", "", false},
      {"10.0.0.7:5000", "http://localhost:3000", false},
  };
  for (const auto& c : cases) {
    http::Request req = PeerRequest(c.peer);
    req.local_port = 9419;
    EXPECT_EQ(ShowPairingCode(policy, req, c.origin), c.show) << c.peer << " " << c.origin;
  }
  // Another account of this computer is not this computer's user, on either family;
  // this user's own loopback is.
  EXPECT_FALSE(ShowPairingCode(policy, PeerRequest("127.0.0.1:5000", http::PeerUser::kOther), ""));
  EXPECT_FALSE(ShowPairingCode(policy, PeerRequest("[::1]:5000", http::PeerUser::kOther), ""));
  EXPECT_TRUE(ShowPairingCode(policy, PeerRequest("127.0.0.1:5000", http::PeerUser::kSame), ""));
}

// A device is its server-side identity when the server names one; another local
// account is a peer of its own, never the user's own apps.
TEST(PairBucketFor, DevicesAndOtherAccounts) {
  // There is no callback for paired origins here, so the configured list is all that the policy
  // has besides its built-in rules.
  OriginPolicy policy({"https://shop.example"}, nullptr);
  // The peer_id takes the place of the address in the key, so a device that changes its IPv6
  // address stays in the same bucket.
  config::PairBucket device = PairBucketFor(
      policy, PeerRequest("[fd00::17]:5000", http::PeerUser::kUnknown, "lladdr 02:00:00:00:00:01"),
      "");
  EXPECT_EQ(device.key, "peer lladdr 02:00:00:00:00:01");
  EXPECT_FALSE(device.own);
  // The address is loopback and there is no origin, which would give the user's own bucket, but
  // kOther moves the peer to a bucket named after its id.
  config::PairBucket other =
      PairBucketFor(policy, PeerRequest("127.0.0.1:5000", http::PeerUser::kOther, "uid 1001"), "");
  EXPECT_EQ(other.key, "peer uid 1001");
  EXPECT_FALSE(other.own);
}

TEST(PairBucketFor, OwnAppsForeignOriginsAndPeers) {
  OriginPolicy policy({"https://shop.example"}, nullptr);
  struct Case {
    std::string peer;
    std::string origin;
    std::string key;
    bool own;
  } cases[] = {
      {"127.0.0.1:5000", "", "loopback", true},
      {"[::1]:5000", "https://shop.example", "loopback", true},
      {"127.0.0.1:5003", "http://127.0.0.1:9419", "loopback", true},
      {"127.0.0.1:5001", "https://evil.example", "loopback, other origins", false},
      {"127.0.0.1:5002", "https://other.example", "loopback, other origins", false},
      // Pages on other ports of this computer are pages like any other.
      {"127.0.0.1:5004", "http://localhost:8081", "loopback, other origins", false},
      {"127.0.0.1:5005", "null", "loopback, other origins", false},
      {"192.168.1.30:5000", "", "peer 192.168.1.30", false},
      {"192.168.1.30:6000", "https://shop.example", "peer 192.168.1.30", false},
      {"[fe80::1]:5000", "", "peer fe80::1", false},
  };
  for (const auto& c : cases) {
    http::Request req = PeerRequest(c.peer);
    req.local_port = 9419;
    config::PairBucket b = PairBucketFor(policy, req, c.origin);
    EXPECT_EQ(b.key, c.key) << c.peer << " " << c.origin;
    EXPECT_EQ(b.own, c.own) << c.peer << " " << c.origin;
  }
}

}  // namespace
}  // namespace plovex::agent
