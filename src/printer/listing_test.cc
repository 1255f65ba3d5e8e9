#include "printer/listing.h"

#include <gtest/gtest.h>

namespace plovex::printer {
namespace {

class CountingSystem : public System {
 public:
  Result<std::vector<Info>> List(const Context&) override {
    ++calls;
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

  ListingAnswer a = ListPrinters(cache, ctx, std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::EncodeBody(a.body),
            "{\"printers\":[{\"id\":\"A\",\"name\":\"A\",\"isDefault\":false,\"contentTypes\":"
            "[\"pdf\",\"escpos\",\"zpl\",\"tspl\",\"dpl\",\"raw\"],\"mediaSizes\":[\"80mm\","
            "\"58mm\",\"A4\",\"Letter\"]}]}\n");
  for (const char* value : {"true", "", "01", "1 "}) ListPrinters(cache, ctx, value);
  EXPECT_EQ(system->calls, 1);
  ListPrinters(cache, ctx, "1");
  EXPECT_EQ(system->calls, 2);
}

TEST(ListPrintersTest, FailureIs502WithTheTextAndKeepsTheCachedList) {
  auto system = std::make_shared<CountingSystem>();
  system->printers = {DiscoveredInfo("A")};
  Cached cache(system, std::chrono::hours(1));
  const Context ctx = Context::Background();
  ASSERT_EQ(ListPrinters(cache, ctx, std::nullopt).status, 200);

  system->fail = "lpstat: exit status 1";
  ListingAnswer a = ListPrinters(cache, ctx, "1");
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(json::EncodeBody(a.body), "{\"message\":\"lpstat: exit status 1\"}\n");
  ListingAnswer b = ListPrinters(cache, ctx, std::nullopt);
  EXPECT_EQ(b.status, 200);
  EXPECT_EQ(b.body["printers"].size(), 1u);
}

TEST(ListPrintersTest, NoPrintersIsAnEmptyArray) {
  auto system = std::make_shared<CountingSystem>();
  Cached cache(system, std::chrono::hours(1));
  ListingAnswer a = ListPrinters(cache, Context::Background(), std::nullopt);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(json::EncodeBody(a.body), "{\"printers\":[]}\n");
}

}  // namespace
}  // namespace plovex::printer
