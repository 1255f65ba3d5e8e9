#include "jobs/cancel_registry.h"

#include <gtest/gtest.h>

namespace plovex::jobs {
namespace {

TEST(CancelRegistry, RunsOfOneJobStayApart) {
  CancelRegistry reg;
  Context old_run = Context::WithCancel(Context::Background());
  reg.Register("job-1", 1, old_run);

  // A retry starts run 2 before the cancellation of run 1 reaches the registry.
  Context new_run = Context::WithCancel(Context::Background());
  reg.Register("job-1", 2, new_run);
  EXPECT_FALSE(reg.Cancel("job-1", 1));  // the late cancellation leaves run 2 alone
  EXPECT_FALSE(new_run.Done());
  reg.Unregister("job-1", 1);  // the old run ends: run 2 stays registered
  EXPECT_EQ(reg.size(), 1u);
  reg.Register("job-1", 1, old_run);  // an older run never replaces a newer one
  EXPECT_TRUE(reg.Cancel("job-1", 2));
  EXPECT_TRUE(new_run.Done());
  reg.Unregister("job-1", 2);
  EXPECT_EQ(reg.size(), 0u);
  EXPECT_FALSE(reg.Cancel("job-1", 2));
}

TEST(CancelRegistry, CancelTouchesOnlyItsJob) {
  CancelRegistry reg;
  Context a = Context::WithCancel(Context::Background());
  Context b = Context::WithCancel(Context::Background());
  reg.Register("a", 1, a);
  reg.Register("b", 2, b);
  EXPECT_TRUE(reg.Cancel("a", 1));
  EXPECT_TRUE(a.Done());
  EXPECT_FALSE(b.Done());
  EXPECT_FALSE(reg.Cancel("c", 3));
}

}  // namespace
}  // namespace plovex::jobs
