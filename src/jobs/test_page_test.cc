#include "jobs/test_page.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <string>

#include "testing/temp_dir.h"

namespace plovex::jobs {
namespace {

TEST(TestPage, EscPosBytes) {
  ASSERT_EQ(kEscPosTest.size(), 26u);
  EXPECT_EQ(kEscPosTest.substr(0, 2), std::string_view("\x1b\x40", 2));
  EXPECT_EQ(kEscPosTest.substr(2, 18), "Plovex Print Agent");
  EXPECT_EQ(kEscPosTest.substr(20), std::string_view("\n\n\n\x1d\x56\x00", 6));
}

// Runs a command and returns its exit status and output.
int RunCommand(const std::string& command, std::string* output) {
  FILE* p = popen((command + " 2>&1").c_str(), "r");
  if (!p) return -1;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) output->append(buf, n);
  return pclose(p);
}

TEST(TestPage, PdfIsWellFormedForQpdf) {
  if (access("/usr/bin/qpdf", X_OK) != 0) GTEST_SKIP() << "qpdf is not installed";
  testing::TempDir dir;
  std::string path = dir.path() + "/test.pdf";
  std::string pdf = TestPagePdf();
  std::ofstream(path, std::ios::binary) << pdf;

  // qpdf --check reports and recovers from bad offsets or lengths with warnings (exit 3),
  // so only a clean exit 0 without warnings counts.
  std::string out;
  EXPECT_EQ(RunCommand("/usr/bin/qpdf --check " + path, &out), 0) << out;
  EXPECT_EQ(out.find("WARNING"), std::string::npos) << out;
  EXPECT_NE(out.find("No syntax or stream encoding errors found"), std::string::npos) << out;

  std::string pages;
  EXPECT_EQ(RunCommand("/usr/bin/qpdf --show-npages " + path, &pages), 0);
  EXPECT_EQ(pages, "1\n");

  // The page content as qpdf reads it.
  std::string content;
  EXPECT_EQ(RunCommand("/usr/bin/qpdf --show-object=4 --filtered-stream-data " + path, &content),
            0);
  EXPECT_EQ(content, "BT\n/F1 18 Tf\n72 720 Td\n(Plovex Print Agent test) Tj\nET\n");

  std::string page;
  EXPECT_EQ(RunCommand("/usr/bin/qpdf --show-object=3 " + path, &page), 0);
  EXPECT_NE(page.find("/MediaBox [ 0 0 612 792 ]"), std::string::npos) << page;
  std::string font;
  EXPECT_EQ(RunCommand("/usr/bin/qpdf --show-object=5 " + path, &font), 0);
  EXPECT_NE(font.find("/BaseFont /Helvetica"), std::string::npos) << font;

  EXPECT_EQ(pdf.rfind("%PDF-1.1\n", 0), 0u);
}

}  // namespace
}  // namespace plovex::jobs
