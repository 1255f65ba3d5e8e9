#include "menubar/after_logout.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/file_util.h"
#include "testing/temp_dir.h"

namespace plovex::menubar {
namespace {

TEST(AfterLogoutTest, OfferedOnceToAnAgentThatPrintsForOthers) {
  const json::Value pulling =
      json::Value::parse(R"({"relay":{"active":true},"lanShareEnabled":false})");
  const json::Value sharing =
      json::Value::parse(R"({"relay":{"active":false},"lanShareEnabled":true})");
  const json::Value local =
      json::Value::parse(R"({"relay":{"active":false},"lanShareEnabled":false})");
  const json::Value odd = json::Value::parse(R"({"relay":"on","lanShareEnabled":"yes"})");
  const AfterLogout none, lingering_only{true, false}, service_only{false, true}, ready{true, true};
  struct Case {
    const char* name;
    const json::Value& health;
    AfterLogout state;
    bool offered_before;
    bool offer;
  } cases[] = {
      {"tenant pull, nothing set up", pulling, none, false, true},
      {"LAN sharing, lingering only", sharing, lingering_only, false, true},
      {"LAN sharing, service only", sharing, service_only, false, true},
      {"already offered", pulling, none, true, false},
      {"set up", pulling, ready, false, false},
      {"prints only for this computer", local, none, false, false},
      {"members of another type", odd, none, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ShouldOfferAfterLogout(c.health, c.state, c.offered_before), c.offer) << c.name;
  }
}

TEST(AfterLogoutTest, ReadsLingeringAndTheEnabledUnit) {
  testing::TempDir dir;
  const std::string linger = dir.Sub("linger"), config = dir.Sub("config");
  const std::string wants = config + "/systemd/user/default.target.wants";
  ASSERT_TRUE(MakeDirs(linger).ok());
  ASSERT_TRUE(MakeDirs(wants).ok());
  AfterLogout state = ReadAfterLogout(linger, config, "shop");
  EXPECT_FALSE(state.lingering);
  EXPECT_FALSE(state.service_enabled);

  ASSERT_TRUE(WriteFileAtomic(linger + "/shop", "").ok());
  ASSERT_TRUE(WriteFileAtomic(config + "/PlovexPrintAgent.service", "[Unit]\n").ok());
  ASSERT_EQ(symlink((config + "/PlovexPrintAgent.service").c_str(),
                    (wants + "/PlovexPrintAgent.service").c_str()),
            0);
  state = ReadAfterLogout(linger, config, "shop");
  EXPECT_TRUE(state.Ready());
  EXPECT_FALSE(ReadAfterLogout(linger, config, "other").lingering);
  EXPECT_FALSE(ReadAfterLogout(dir.path(), config, "linger/shop").lingering);  // a name, not a path
  // An enabled unit whose file is gone (the package removed) does not count.
  ASSERT_EQ(unlink((config + "/PlovexPrintAgent.service").c_str()), 0);
  EXPECT_FALSE(ReadAfterLogout(linger, config, "shop").service_enabled);
}

TEST(AfterLogoutTest, Commands) {
  EXPECT_EQ(EnableLingerArguments("shop"),
            (std::vector<std::string>{"/usr/bin/loginctl", "enable-linger", "shop"}));
  EXPECT_EQ(AgentServiceArguments(true),
            (std::vector<std::string>{"--user", "enable", "--now", "PlovexPrintAgent.service"}));
  EXPECT_EQ(AgentServiceArguments(false)[1], "disable");
  EXPECT_EQ(ManualAfterLogoutCommands("front desk"),
            "sudo loginctl enable-linger 'front desk'\n"
            "systemctl --user enable --now PlovexPrintAgent.service");
}

}  // namespace
}  // namespace plovex::menubar
