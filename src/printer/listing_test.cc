/*
 * Runs ListPrinters on a Cached that sits over a fake System counting its listings, which is how a
 * test tells a cache read from a forced listing. Each test sets the fake's public fields to choose
 * its next answer. The one-hour cache setting lets later plain reads be served without a new
 * listing. Bodies are compared as encoded text, so key order is checked too.
 */
#include "printer/listing.h"

#include <gtest/gtest.h>

namespace plovex::printer {
namespace {

class CountingSystem : public System {
 public:
  Result<std::vector<Info>> List(const Context&) override {
    ++calls;
    // Counted before failing, so failed listings show up in `calls` as well.
    if (!fail.empty()) return Status::Error(fail);
    return printers;
  }
  Status Print(const Context&, const std::string&, const std::string&, std::string_view, int,
               const std::string&) override {
    return Status::OK();
  }
  std::vector<Info> printers;
  std::string fail;
  int calls = 0;
};

TEST(ListPrintersTest, RefreshOnlyOnExactlyOne) {
  auto system = std::make_shared<CountingSystem>();
  system->printers = {DiscoveredInfo("A")};
  Cached cache(system, std::chrono::hours(1));
  const Context ctx = Context::Background();

  auto a = ListPrinters(cache, ctx, std::nullopt);
  ASSERT_TRUE(a.ok()) << a.status().message();
  EXPECT_EQ(json::EncodeBody(PrintersBody(*a)),
            "{\"printers\":[{\"id\":\"A\",\"name\":\"A\",\"isDefault\":false,\"contentTypes\":"
            "[\"pdf\",\"escpos\",\"zpl\",\"tspl\",\"dpl\",\"raw\"],\"mediaSizes\":[\"80mm\","
            "\"58mm\",\"A4\",\"Letter\"]}]}\n");
  // Near misses of "1": an empty value is present yet forces nothing, and "01" and "1 " show that
  // the text is neither parsed nor trimmed.
  for (const char* value : {"true", "", "01", "1 "})
    EXPECT_TRUE(ListPrinters(cache, ctx, value).ok());
  // Five reads so far, one listing.
  EXPECT_EQ(system->calls, 1);
  EXPECT_TRUE(ListPrinters(cache, ctx, "1").ok());
  EXPECT_EQ(system->calls, 2);
}

TEST(ListPrintersTest, FailureKeepsTheTextAndTheCachedList) {
  auto system = std::make_shared<CountingSystem>();
  system->printers = {DiscoveredInfo("A")};
  Cached cache(system, std::chrono::hours(1));
  const Context ctx = Context::Background();
  ASSERT_TRUE(ListPrinters(cache, ctx, std::nullopt).ok());

  system->fail = "lpstat: exit status 1";
  auto a = ListPrinters(cache, ctx, "1");
  ASSERT_FALSE(a.ok());
  EXPECT_EQ(a.status().message(), "lpstat: exit status 1");
  // `fail` is still set, so this success can only come from the list cached before the failed
  // refresh.
  auto b = ListPrinters(cache, ctx, std::nullopt);
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(b->size(), 1u);
}

TEST(ListPrintersTest, NoPrintersIsAnEmptyArray) {
  auto system = std::make_shared<CountingSystem>();
  Cached cache(system, std::chrono::hours(1));
  auto a = ListPrinters(cache, Context::Background(), std::nullopt);
  ASSERT_TRUE(a.ok());
  EXPECT_EQ(json::EncodeBody(PrintersBody(*a)), "{\"printers\":[]}\n");
}

}  // namespace
}  // namespace plovex::printer
