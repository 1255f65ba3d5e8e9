#include "agent/cancel_registry.h"

#include <gtest/gtest.h>

namespace plovex::agent {
namespace {

TEST(CancelRegistry, AnEndingRunKeepsTheEntryOfANewerRun) {
  CancelRegistry reg;
  Context old_run = Context::WithCancel(Context::Background());
  uint64_t old_ticket = reg.Register("job-1", old_run);
  EXPECT_TRUE(reg.Cancel("job-1"));
  EXPECT_TRUE(old_run.Done());

  // A retry starts a new run before the old one has removed its entry.
  Context new_run = Context::WithCancel(Context::Background());
  uint64_t new_ticket = reg.Register("job-1", new_run);
  EXPECT_NE(new_ticket, old_ticket);
  reg.Unregister("job-1", old_ticket);  // the old run ends
  EXPECT_EQ(reg.size(), 1u);

  EXPECT_TRUE(reg.Cancel("job-1"));  // still reaches the new run
  EXPECT_TRUE(new_run.Done());
  reg.Unregister("job-1", new_ticket);
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_FALSE(reg.Cancel("job-1"));
}

TEST(CancelRegistry, CancelTouchesOnlyItsJob) {
  CancelRegistry reg;
  Context a = Context::WithCancel(Context::Background());
  Context b = Context::WithCancel(Context::Background());
  reg.Register("a", a);
  reg.Register("b", b);
  EXPECT_TRUE(reg.Cancel("a"));
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(reg.Cancel("c"));
}

}  // namespace
}  // namespace plovex::agent
