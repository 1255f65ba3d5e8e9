#include "printer/resolve.h"

#include <gtest/gtest.h>

namespace plovex::printer {
namespace {

Info Printer(const std::string& id, const std::string& name, const std::string& share = "") {
  Info info = DiscoveredInfo(id);
  info.name = name;
  info.share_name = share;
  return info;
}

TEST(ResolvePrinterNameTest, Table) {
  const std::vector<Info> office = {
      Printer("HP_LaserJet", "HP_LaserJet"),
      Printer("HP_LaserJet_2", "HP_LaserJet_2"),
      Printer("zebra_1", "Zebra ZD420", "Labels"),
      Printer("q7", "Kasse", "Bondrucker"),
  };
  struct Case {
    const char* wanted;
    std::optional<std::string> want;
  };
  for (const Case& c : {
           Case{"", std::nullopt},
           Case{" \t\n", std::nullopt},
           Case{"HP_LaserJet", "HP_LaserJet"},
           Case{"  HP_LaserJet_2 ", "HP_LaserJet_2"},
           Case{"hp_laserjet", "HP_LaserJet"},       // case pass picks the shorter name
           Case{"laserjet", std::nullopt},           // common part of two names
           Case{"zebra_1", "zebra_1"},               // by ID
           Case{"ZEBRA_1", "zebra_1"},               // ID, other case
           Case{"labels", "zebra_1"},                // share name, other case
           Case{"ZD420", "zebra_1"},                 // part of the name
           Case{"Zebra ZD420 upstairs", "zebra_1"},  // name followed by a location
           Case{"Front Labels printer", "zebra_1"},  // contains the share name
           Case{"bondruck", "q7"},                   // part of the share name
           Case{"q", std::nullopt},                  // ID plays no part in containment
           Case{"Canon", std::nullopt},
       }) {
    EXPECT_EQ(ResolvePrinterName(c.wanted, office), c.want) << c.wanted;
  }
  EXPECT_EQ(ResolvePrinterName("HP_LaserJet", {}), std::nullopt);
}

TEST(ResolvePrinterNameTest, IdMatchInTheExactPassBeatsOtherNames) {
  const std::vector<Info> list = {Printer("a", "Office Front"), Printer("Office", "Back room")};
  EXPECT_EQ(ResolvePrinterName("Office", list), "Office");
}

TEST(ResolvePrinterNameTest, UnicodeLetterCase) {
  const std::vector<Info> list = {
      Printer("p1", "Étiquettes Zürich"),
      Printer("p2", "ΣΤΑΘΜΟΣ"),
      Printer("p3", "Принтер Склад"),
      Printer("p4", "Straße"),
      Printer("p5", "Kelvin"),
  };
  struct Case {
    const char* wanted;
    std::optional<std::string> want;
  };
  for (const Case& c : {
           Case{"étiquettes zürich", "p1"}, Case{"ÉTIQUETTES ZÜRICH", "p1"},
           Case{"σταθμος", "p2"},  // final sigma folds like sigma
           Case{"σταθμοσ", "p2"}, Case{"принтер склад", "p3"},
           Case{"склад", "p3"},            // containment after lower-casing
           Case{"STRASSE", std::nullopt},  // full folding only; simple folding keeps ß
           Case{"STRAẞE", "p4"},           // capital sharp s folds to ß
           Case{"\u212Aelvin", "p5"},      // Kelvin sign folds to k
       }) {
    EXPECT_EQ(ResolvePrinterName(c.wanted, list), c.want) << c.wanted;
  }
}

TEST(CaseHelpersTest, FoldAndLower) {
  EXPECT_TRUE(EqualFold("ǅ", "ǆ"));
  EXPECT_TRUE(EqualFold("ΐ", "ΐ"));
  EXPECT_FALSE(EqualFold("İ", "i"));  // only a Turkic or full folding joins these
  EXPECT_FALSE(EqualFold("ab", "abc"));
  EXPECT_TRUE(
      EqualFold("\xff"
                "A",
                "\xff"
                "a"));  // invalid bytes compare as themselves
  EXPECT_FALSE(EqualFold("\xc3", "\xc4"));
  EXPECT_EQ(ToLowerUnicode("ÀÉÎ ΑΒΓ АБВ İ"), "àéî αβγ абв i");
  EXPECT_EQ(ToLowerUnicode("a\xff"
                           "B"),
            "a\xff"
            "b");
}

}  // namespace
}  // namespace plovex::printer
