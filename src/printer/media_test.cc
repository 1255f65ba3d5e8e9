/*
 * Checks DescribeMedia and MatchMedia with tables of inputs and expected results. The first test
 * covers each label rule and both units, then names that must be refused. The second matches
 * requests against one fixed queue, then against queues holding a single medium. Neither needs a
 * printer or a scheduler.
 */
#include <gtest/gtest.h>

#include "printer/ipp_client.h"

namespace plovex::printer {
namespace {

TEST(MediaTest, DescribesPwgNames) {
  struct Case {
    const char* name;
    const char* label;
    double width;
    double height;
  };
  const Case cases[] = {
      {"iso_a4_210x297mm", "A4", 210, 297},
      {"na_letter_8.5x11in", "Letter", 215.9, 279.4},
      {"na_legal_8.5x14in", "Legal", 215.9, 355.6},
      {"na_number-10_4.125x9.5in", "#10", 104.78, 241.3},
      {"iso_dl_110x220mm", "DL", 110, 220},
      {"na_index-4x6_4x6in", "4x6", 101.6, 152.4},
      {"jis_b5_182x257mm", "JIS B5", 182, 257},
      {"na_govt-letter_8x10in", "Govt Letter", 203.2, 254},
  };
  for (const Case& c : cases) {
    // Names the failing row in the output, since all rows share the same assertions.
    SCOPED_TRACE(c.name);
    auto info = DescribeMedia(c.name);
    // Stops the test here, because the checks below dereference `info`.
    ASSERT_TRUE(info.has_value());
    EXPECT_EQ(info->name, c.name);
    EXPECT_EQ(info->label, c.label);
    EXPECT_DOUBLE_EQ(info->width_mm, c.width);
    EXPECT_DOUBLE_EQ(info->height_mm, c.height);
  }
  // The bad names fail at different steps: too few underscores, no unit, an empty width, and no
  // "x" between the sides.
  for (const char* bad : {"", "a4", "iso_a4", "iso_a4_210x297", "iso_a4_x297mm", "iso_a4_abcmm"}) {
    EXPECT_FALSE(DescribeMedia(bad).has_value()) << bad;
  }
}

TEST(MediaTest, MatchesRequestedSizesAgainstTheQueue) {
  const std::vector<std::string> queue = {"na_letter_8.5x11in", "na_legal_8.5x14in",
                                          "iso_a4_210x297mm", "na_number-10_4.125x9.5in",
                                          "iso_dl_110x220mm"};
  struct Case {
    const char* requested;
    const char* want;  // "" for no match
  };
  const Case cases[] = {
      {"iso_a4_210x297mm", "iso_a4_210x297mm"},
      {"ISO_DL_110X220MM", "iso_dl_110x220mm"},
      {"Letter", "na_letter_8.5x11in"},
      {"letter", "na_letter_8.5x11in"},
      {"LEGAL", "na_legal_8.5x14in"},
      {"#10", "na_number-10_4.125x9.5in"},
      {"dl", "iso_dl_110x220mm"},
      {"a5", ""},  // a common name, but not a media of this queue
      {"4x6", ""},
      {"80mm", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    // Folds "no match" into "", so one table column covers both outcomes.
    EXPECT_EQ(MatchMedia(c.requested, queue).value_or(""), c.want);
  }
  // The same requests that can fail above succeed once the queue holds the medium, so the result
  // depends on the queue and not on the name alone.
  EXPECT_EQ(MatchMedia("a5", {"iso_a5_148x210mm"}).value_or(""), "iso_a5_148x210mm");
  EXPECT_EQ(MatchMedia("4x6", {"na_index-4x6_4x6in"}).value_or(""), "na_index-4x6_4x6in");
  EXPECT_EQ(MatchMedia("A6", {"iso_a6_105x148mm"}).value_or(""), "iso_a6_105x148mm");
}

}  // namespace
}  // namespace plovex::printer
