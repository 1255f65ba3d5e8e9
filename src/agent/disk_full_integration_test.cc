// The agent's data directory on a small tmpfs that fills up during submissions:
// submissions are refused with a clear error, nothing stored is damaged, and once
// there is space again everything works without a restart. Needs root (mount).

#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "testing/agent_process.h"
#include "testing/file_io.h"
#include "testing/http_client.h"
#include "testing/stored_jobs.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::testing {
namespace {

using nlohmann::json;

constexpr char kToken[] = "disk-full-token";
const std::string kAuth = std::string("Authorization: Bearer ") + kToken + "\r\n";

// A tmpfs mounted at `dir` for the life of the object.
class ScopedTmpfs {
 public:
  ScopedTmpfs(const std::string& dir, const std::string& size) : dir_(dir) {
    std::filesystem::create_directories(dir);
    mounted_ =
        mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size + ",mode=0700").c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) umount2(dir_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }

 private:
  std::string dir_;
  bool mounted_ = false;
};

std::optional<HttpReply> Submit(int port, const std::string& id, const std::string& address) {
  json v = {{"id", id},
            {"clientId", "disk"},
            {"destination", "tcp"},
            {"address", address},
            {"contentType", "escpos"},
            {"payloadBase64", EncodeBase64(std::string(8192, 'p'))},
            {"copies", 1}};
  return Request(port, "POST", "/v1/jobs", kAuth + "Content-Type: application/json\r\n", v.dump());
}

bool ParsesAsObject(const std::string& path) {
  json v = json::parse(ReadAll(path), nullptr, false);
  return !v.is_discarded() && v.is_object();
}

TEST(DiskFull, SubmissionsRefusedWhileFullAndAcceptedAgainWithoutRestart) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root (mount -t tmpfs)";
  TempDir home;
  AgentProcess agent(home.path(), {{"PLOVEX_AGENT_TOKEN", kToken}});
  ScopedTmpfs tmpfs(agent.data_dir(), "512k");
  if (!tmpfs.mounted()) GTEST_SKIP() << "mount -t tmpfs not permitted here";
  // Nothing listens at the printer's address: the jobs stay in the store with their
  // payloads while their attempts fail.
  const std::string printer = "127.0.0.1:" + std::to_string(UnusedPort());
  ASSERT_TRUE(agent.Start());
  ASSERT_TRUE(agent.WaitListening()) << agent.Stderr();
  const int port = agent.port();

  // Fill the file system with jobs until a submission is refused.
  std::vector<std::string> accepted;
  std::optional<HttpReply> refused;
  for (int i = 0; i < 200 && !refused; ++i) {
    std::string id = "fill-" + std::to_string(i);
    auto r = Submit(port, id, printer);
    ASSERT_TRUE(r);
    if (r->status == 202) {
      accepted.push_back(id);
    } else {
      refused = r;
    }
  }
  ASSERT_TRUE(refused) << "the file system never filled up";
  ASSERT_FALSE(accepted.empty()) << refused->status << " " << refused->body << agent.Stderr();
  EXPECT_EQ(refused->status, 500);
  EXPECT_EQ(json::parse(refused->body)["message"], "could not persist job");
  // The refused job does not exist; the accepted ones do, in a file that parses.
  EXPECT_EQ(Request(port, "GET", "/v1/jobs/fill-" + std::to_string(accepted.size()), kAuth)->status,
            404);
  const std::string jobs_file = agent.data_dir() + "/jobs.json";
  EXPECT_TRUE(ParsesAsObject(jobs_file));
  auto stored = StoredJobs(jobs_file);
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  for (const std::string& id : accepted) {
    auto r = Request(port, "GET", "/v1/jobs/" + id, kAuth);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << id;
    EXPECT_TRUE(stored->contains(id)) << id;
  }
  // Pairing data stays readable too.
  if (std::filesystem::exists(agent.data_dir() + "/config.json")) {
    EXPECT_TRUE(ParsesAsObject(agent.data_dir() + "/config.json"));
  }
  auto health = Request(port, "GET", "/v1/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  // Space returns: the same agent takes the refused job and new ones.
  ASSERT_EQ(mount("tmpfs", agent.data_dir().c_str(), "tmpfs", MS_REMOUNT, "size=8m,mode=0700"), 0);
  auto again = Submit(port, "fill-" + std::to_string(accepted.size()), printer);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->status, 202) << again->body;
  auto fresh = Submit(port, "after-space", printer);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->status, 202) << fresh->body;
  EXPECT_TRUE(ParsesAsObject(jobs_file));
  // Past its first few hundred KiB the store appends changes to "jobs.journal" beside
  // "jobs.json": what is durable is what an agent started after a crash reads.
  agent.Kill();
  AgentProcess again_agent(home.path(), {{"PLOVEX_AGENT_TOKEN", kToken}});
  ASSERT_TRUE(again_agent.Start());
  ASSERT_TRUE(again_agent.WaitListening()) << again_agent.Stderr();
  auto list = Request(again_agent.port(), "GET", "/v1/jobs", kAuth);
  ASSERT_TRUE(list);
  json listed = json::parse(list->body, nullptr, false);
  std::set<std::string> ids;
  for (const auto& j : listed["jobs"]) ids.insert(j["id"].get<std::string>());
  EXPECT_TRUE(ids.count("after-space"));
  EXPECT_TRUE(ids.count("fill-" + std::to_string(accepted.size())));
  EXPECT_EQ(ids.size(), accepted.size() + 2);
  again_agent.Kill();
}

}  // namespace
}  // namespace plovex::testing
