/*
 * Pins the exact JSON text of a printer record and the exact spelling of the content types.
 */
#include "printer/printer.h"

#include <gtest/gtest.h>

namespace plovex::printer {
namespace {

TEST(InfoToJsonTest, OptionalKeysOnlyWhenSet) {
  Info info = DiscoveredInfo("Office <2>");
  EXPECT_EQ(json::EncodeBody(InfoToJson(info)),
            "{\"id\":\"Office \\u003c2\\u003e\",\"name\":\"Office \\u003c2\\u003e\","
            "\"isDefault\":false,\"contentTypes\":[\"pdf\",\"escpos\",\"zpl\",\"tspl\",\"dpl\","
            "\"raw\"],\"mediaSizes\":[\"80mm\",\"58mm\",\"A4\",\"Letter\"]}\n");
  info.share_name = "Front desk";
  info.is_raw = true;
  info.is_default = true;
  // An emptied list must still appear as [], unlike the optional keys.
  info.content_types = {};
  info.media_sizes = {"80mm"};
  EXPECT_EQ(json::EncodeBody(InfoToJson(info)),
            "{\"id\":\"Office \\u003c2\\u003e\",\"name\":\"Office \\u003c2\\u003e\","
            "\"shareName\":\"Front desk\",\"isDefault\":true,\"isRaw\":true,\"contentTypes\":[],"
            "\"mediaSizes\":[\"80mm\"]}\n");
}

TEST(ContentTypeTest, ExactVocabularyOnly) {
  for (const char* t : {"pdf", "escpos", "zpl", "tspl", "dpl", "raw"})
    EXPECT_TRUE(IsContentType(t));
  // Other case, a trailing space and the empty string are all refused.
  for (const char* t : {"PDF", "Raw", "", "pdf ", "text"}) EXPECT_FALSE(IsContentType(t));
}

}  // namespace
}  // namespace plovex::printer
