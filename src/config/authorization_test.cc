#include "config/authorization.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "config/config_store.h"
#include "testing/file_io.h"
#include "testing/temp_dir.h"

namespace plovex::config {
namespace {

using testing::TempDir;

class AuthorizationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A value inherited from the shell running the tests would otherwise change the outcome of the
    // environment cases.
    unsetenv(kAllowUnpairedEnv);
    auto store = NewConfigStore(dir_.Sub("config.json"), {});
    ASSERT_TRUE(store.ok()) << store.status().message();
    store_ = std::move(store).value();
    // The returned token is the one chance to get its plain text, since the store keeps just a
    // hash.
    auto token = store_->Pair(store_->PairingCode(), "app", "https://app.example");
    ASSERT_TRUE(token.ok()) << token.status().message();
    token_ = *token;
  }
  // Runs after failed assertions too, so a value set by one test does not reach the next.
  void TearDown() override { unsetenv(kAllowUnpairedEnv); }

  TempDir dir_;
  std::unique_ptr<ConfigStore> store_;
  std::string token_;
};

TEST_F(AuthorizationTest, BearerTokenForms) {
  struct Case {
    std::string header;
    bool allowed;
  } cases[] = {
      {"Bearer " + token_, true},
      {token_, true},                         // bare token
      {"Bearer    " + token_ + " \t", true},  // extra white space trimmed
      {" " + token_ + "\n", true},
      {"bearer " + token_, false},  // prefix in another case is kept
      {"BEARER " + token_, false},
      {"Bearer  x" + token_, false},
      {"Basic " + token_, false},
      {"Bearer " + token_.substr(1), false},
      {"Bearer ", false},
      {"Bearer", false},
      {"", false},
  };
  for (const Case& c : cases) {
    // A paired token names its app, never the owner of the computer.
    std::optional<Caller> caller = Authenticate(c.header, "", false, store_.get());
    EXPECT_EQ(caller, c.allowed ? std::optional(Caller::App("app")) : std::nullopt)
        << '"' << c.header << '"';
  }
}

TEST_F(AuthorizationTest, BearerTokenExtraction) {
  EXPECT_EQ(BearerToken("Bearer abc"), "abc");
  EXPECT_EQ(BearerToken("Bearer   abc  "), "abc");
  EXPECT_EQ(BearerToken("abc"), "abc");
  EXPECT_EQ(BearerToken("bearer abc"), "bearer abc");
  EXPECT_EQ(BearerToken("Bearer"), "Bearer");
  EXPECT_EQ(BearerToken("Bearer "), "");
}

TEST_F(AuthorizationTest, FixedTokenReplacesPairing) {
  const std::string fixed = "fixed-secret";
  struct Case {
    std::string header;
    bool allowed;
  } cases[] = {
      {"Bearer " + fixed, true},
      {fixed, true},
      {"Bearer " + token_, false},  // paired clients are not consulted
      {"Bearer fixed-secre", false},
      {"Bearer fixed-secrets", false},
      {"", false},
  };
  // The fixed token is the owner of the computer's own.
  const std::optional<Caller> owner = Caller::ComputerOwner();
  for (const Case& c : cases) {
    const std::optional<Caller> want = c.allowed ? owner : std::nullopt;
    EXPECT_EQ(Authenticate(c.header, fixed, false, store_.get()), want) << c.header;
    EXPECT_EQ(Authenticate(c.header, fixed, false, nullptr), want) << c.header << " (no store)";
  }
  // The fixed token is no pairing: unpairing with it finds nothing.
  Status s = store_->UnpairByToken(fixed);
  EXPECT_EQ(s.message(), "pairing not found");
  EXPECT_TRUE(s.Is(Code::kNotFound));
}

TEST_F(AuthorizationTest, NoStoreAndNoFixedTokenDenies) {
  EXPECT_FALSE(Authenticate("Bearer " + token_, "", false, nullptr));
}

TEST_F(AuthorizationTest, AllowUnpairedOnlyForExactTrue) {
  struct Case {
    const char* value;
    bool allowed;
  } cases[] = {
      {"true", true},   {"TRUE", false}, {"True", false}, {" true", false},
      {"true ", false}, {"1", false},    {"yes", false},  {"", false},
  };
  for (const Case& c : cases) {
    setenv(kAllowUnpairedEnv, c.value, 1);
    // Read at every call: no store, no token.
    EXPECT_EQ(AllowUnpairedFromEnv(), c.allowed) << '"' << c.value << '"';
    const std::optional<Caller> want =
        c.allowed ? std::optional(Caller::ComputerOwner()) : std::nullopt;
    EXPECT_EQ(Authenticate("", "", AllowUnpairedFromEnv(), nullptr), want);
    EXPECT_EQ(Authenticate("wrong", "fixed", AllowUnpairedFromEnv(), store_.get()), want);
    // Even an app's own token: every caller is the owner of the computer then.
    EXPECT_EQ(Authenticate("Bearer " + token_, "", AllowUnpairedFromEnv(), store_.get()),
              c.allowed ? want : std::optional(Caller::App("app")));
  }
  unsetenv(kAllowUnpairedEnv);
  EXPECT_FALSE(AllowUnpairedFromEnv());
  EXPECT_FALSE(Authenticate("", "", AllowUnpairedFromEnv(), nullptr));
}

}  // namespace
}  // namespace plovex::config
