#include "printer/cups_system.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/file_util.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "testing/fake_commands.h"
#include "testing/fake_ipp_client.h"
#include "testing/private_cups.h"
#include "testing/scoped_env.h"
#include "testing/tcp_sink.h"
#include "testing/temp_dir.h"

namespace plovex::printer {
namespace {

using plovex::testing::FakeCommands;
using plovex::testing::PrivateCups;
using plovex::testing::ScopedEnv;
using plovex::testing::TcpSink;
using plovex::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The deadline keeps a child that never ends from blocking the test run. The default of 30 seconds
// is meant not to be reached; the tests of hanging commands pass 200 ms to make it expire.
Context Bounded(std::chrono::milliseconds d = std::chrono::seconds(30)) {
  return Context::WithTimeout(Context::Background(), d);
}

// A directory that does not exist yields an empty list, because the error goes to `ec` and the
// iterator starts at its end. An empty result therefore means "no spool file left", not "the
// directory exists".
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    names.push_back(e.path().filename().string());
  }
  return names;
}

// A file that cannot be read gives a marker text instead of a failure, so a comparison shows that
// the fake command never wrote it.
std::string Slurp(const std::string& path) {
  Result<std::string> r = ReadFile(path);
  return r.ok() ? *r : "<missing>";
}

// ---- Listing, with fake lpstat commands ----

struct ListCase {
  // Becomes the suffix of the test's name, so it must be unique within the suite and hold only
  // characters GoogleTest accepts there.
  const char* name;
  const char* script;                              // body of the fake lpstat
  std::vector<std::pair<std::string, bool>> want;  // queue name, default
};

class LpstatParseTest : public ::testing::TestWithParam<ListCase> {};

// Runs the whole List path on a scripted lpstat rather than the parser alone, so the handling of
// stderr and exit codes is covered by the same table.
TEST_P(LpstatParseTest, Parses) {
  FakeCommands fake;
  fake.Add("lpstat", GetParam().script);
  fake.Activate();
  Result<std::vector<Info>> list = CupsSystem().List(Bounded());
  ASSERT_TRUE(list.ok()) << list.status().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const Info& p : *list) {
    got.emplace_back(p.name, p.is_default);
    // The queue name serves as both id and display name; the id is what a later print passes to
    // "lp -d". The remaining fields checked here are the same for each listed queue, because
    // lpstat's output says nothing about them.
    EXPECT_EQ(p.id, p.name);
    EXPECT_EQ(p.share_name, "");
    EXPECT_FALSE(p.is_raw);
    EXPECT_THAT(p.content_types, ElementsAre("pdf", "escpos", "zpl", "tspl", "dpl", "raw"));
    EXPECT_THAT(p.media_sizes, ElementsAre("80mm", "58mm", "A4", "Letter"));
  }
  EXPECT_EQ(got, GetParam().want);
}

// The rows fix the parser's edge rules. Default matching is case-sensitive, so "office" does not
// mark "Office". With two default lines the last one wins, and its name is trimmed: A, then "  B
// ", marks B. A bare "printer" and "printers C" are not printer lines. Output on stderr counts as
// output, so exit 1 with a message is an empty listing, while exit 0 with no output succeeds too.
INSTANTIATE_TEST_SUITE_P(
    Cases, LpstatParseTest,
    ::testing::Values(
        ListCase{"DefaultNamesSecond",
                 "echo 'printer Office is idle.  enabled since Mon 01 Jan 2024'\n"
                 "echo 'printer Label_ZD420 disabled since Mon 01 Jan 2024 -'\n"
                 "echo '\treason unknown'\n"
                 "echo 'system default destination: Label_ZD420'\n",
                 {{"Office", false}, {"Label_ZD420", true}}},
        ListCase{"DefaultDiffersInCase",
                 "echo 'printer Office is idle.'\necho 'system default destination: office'\n",
                 {{"Office", false}}},
        ListCase{"NoDefault",
                 "echo 'printer Office is idle.'\necho 'no system default destination'\n",
                 {{"Office", false}}},
        ListCase{"LaterDefaultWinsAndIndentedPrinterCounts",
                 "echo 'system default destination: A'\necho '   printer A is idle.'\n"
                 "echo 'printer B is idle.'\necho 'system default destination:   B  '\n",
                 {{"A", false}, {"B", true}}},
        ListCase{"DuplicatesKeptOtherLanguageIgnored",
                 "echo 'printer A is idle.'\necho 'printer A is idle.'\n"
                 "echo 'Drucker B ist frei.'\necho 'Standardzielort: B'\necho 'printer'\n"
                 "echo 'printers C'\n",
                 {{"A", false}, {"A", false}}},
        ListCase{"ErrorOutputWithNonZeroExit",
                 "echo 'lpstat: No destinations added.' >&2\nexit 1\n",
                 {}},
        ListCase{"NoOutputAtAllSucceeds", "exit 0\n", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CupsSystemListTest, RunsLpstatWithTwoArgumentsAndTheUntranslatedLocale) {
  FakeCommands fake;
  // The script writes one "arg" line per argument, so a joined or split argument would show.
  // `${LANG-unset}` prints "unset" only for a variable that is absent, not for one set to an empty
  // string, so the check below can tell the two apart.
  fake.Add("lpstat", "for a in \"$@\"; do echo \"arg $a\"; done > " + fake.dir() +
                         "/args\necho \"LANG=${LANG-unset} LC_ALL=${LC_ALL-unset}\" > " +
                         fake.dir() + "/env\necho 'printer P is idle.'\n");
  fake.Activate();
  ScopedEnv no_lang("LANG", std::nullopt);
  ScopedEnv no_lc("LC_ALL", std::nullopt);
  ASSERT_TRUE(CupsSystem().List(Bounded()).ok());
  EXPECT_EQ(Slurp(fake.dir() + "/args"), "arg -p\narg -d\n");
  // LC_ALL is added for the child although the parent has none, and LANG is left as it was.
  EXPECT_EQ(Slurp(fake.dir() + "/env"), "LANG=unset LC_ALL=C.UTF-8\n");
}

// The parent's LC_ALL is German here, so the child's value has to replace it, not merely fill a
// gap. If it did not, the script would take its German branch, no line would match and the size
// check would fail. The "ü" also shows that the UTF-8 queue name comes through intact.
TEST(CupsSystemListTest, TranslatedDesktopStillListsItsPrinters) {
  // Answers in German unless run under the C locale, as a translated lpstat does.
  FakeCommands fake;
  fake.Add("lpstat",
           "if [ \"$LC_ALL\" = C.UTF-8 ]; then\n"
           "  echo 'printer Büro is idle.  enabled since Mon 01 Jan'\n"
           "  echo 'system default destination: Büro'\n"
           "else\n"
           "  echo 'Drucker Büro ist im Leerlauf.  Aktiviert seit Mo 01 Jan'\n"
           "  echo 'Standardziel des Systems: Büro'\n"
           "fi\n");
  fake.Activate();
  ScopedEnv lang("LANG", "de_DE.UTF-8");
  ScopedEnv lc("LC_ALL", "de_DE.UTF-8");
  auto list = CupsSystem().List(Bounded());
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(list->at(0).id, "Büro");
  EXPECT_TRUE(list->at(0).is_default);
}

TEST(CupsSystemListTest, PrinterStatesComeFromIppWhenItAnswers) {
  FakeCommands fake;
  fake.Add("lpstat", "echo 'printer Office is idle.'\necho 'printer Label is idle.'\n");
  fake.Activate();
  auto ipp = std::make_shared<testing::FakeIppClient>();
  PrinterAttributes office;
  office.name = "Office";
  office.state = "stopped";
  office.state_reasons = {"media-empty", "paused"};
  office.accepting = true;
  ipp->SetPrinter(office);
  auto list = CupsSystem("", ipp).List(Bounded());
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  json::Value office_json = InfoToJson(list->at(0));
  EXPECT_EQ(office_json["state"], "stopped");
  EXPECT_EQ(office_json["stateReasons"], json::Value::array({"media-empty", "paused"}));
  EXPECT_EQ(office_json["accepting"], true);
  // Not known to the scheduler: the listing stays as lpstat gave it.
  EXPECT_FALSE(InfoToJson(list->at(1)).contains("state"));
  // The scheduler away is an error, whatever lpstat would print.
  ipp->SetReachable(false);
  list = CupsSystem("", ipp).List(Bounded());
  EXPECT_EQ(list.status().message(), "printing system is not running");
  EXPECT_TRUE(list.status().Is(Code::kUnavailable));
}

// What the scheduler says of a queue makes its kind and capabilities.
TEST(DescribeQueueTest, KindContentTypesMediaAndDuplex) {
  struct Case {
    const char* what;
    PrinterAttributes attrs;
    bool raw;
    std::vector<std::string> types, labels, names;
    bool duplex;
  };
  PrinterAttributes raw;
  raw.make_and_model = "Local Raw Printer";
  PrinterAttributes office;
  office.make_and_model = "Printer - IPP Everywhere";
  office.media = {"iso_a4_210x297mm", "na_letter_8.5x11in", "custom_min_3x5in", "roll_current",
                  "iso_a4_210x297mm"};
  office.duplex_supported = true;
  PrinterAttributes named_raw = office;  // a driver may call itself so; it has media
  named_raw.make_and_model = "Local Raw Printer";
  const Case cases[] = {
      {"raw queue", raw, true, {"escpos", "zpl", "tspl", "dpl", "raw"}, {}, {}, false},
      {"document printer",
       office,
       false,
       {"pdf"},
       {"A4", "Letter"},
       {"iso_a4_210x297mm", "na_letter_8.5x11in"},
       true},
      {"driver with media",
       named_raw,
       false,
       {"pdf"},
       {"A4", "Letter"},
       {"iso_a4_210x297mm", "na_letter_8.5x11in"},
       true},
  };
  for (const Case& c : cases) {
    Info info = DiscoveredInfo("Q");
    DescribeQueue(c.attrs, &info);
    EXPECT_TRUE(info.described) << c.what;
    EXPECT_EQ(info.is_raw, c.raw) << c.what;
    EXPECT_EQ(info.content_types, c.types) << c.what;
    EXPECT_EQ(info.media_sizes, c.labels) << c.what;
    EXPECT_EQ(info.media_names, c.names) << c.what;
    EXPECT_EQ(info.duplex, c.duplex) << c.what;
    EXPECT_EQ(InfoToJson(info).contains("isRaw"), c.raw) << c.what;
  }
}

// The job id is what follows the last hyphen, since queue names may hold hyphens themselves:
// "Receipt-80-7" gives queue "Receipt-80" and job 7. A missing hyphen, a non-numeric id or an
// empty queue name rejects the whole answer, so queue and id are either both set or both left at
// their empty values. A warning line before the answer does no harm.
TEST(LpRequestIdTest, ReadsQueueAndJobId) {
  struct Case {
    const char* output;
    const char* queue;
    int64_t job_id;
  };
  const Case cases[] = {
      {"request id is Office-42 (1 file(s))\n", "Office", 42},
      {"request id is Receipt-80-7 (1 file(s))", "Receipt-80", 7},
      {"request id is Büro-3 (1 file(s))", "Büro", 3},
      {"lp: warning\nrequest id is Q-1 (1 file(s))", "Q", 1},
      {"", "", 0},
      {"request id is Office (1 file(s))", "", 0},
      {"request id is Office-x1 (1 file(s))", "", 0},
      {"request id is -5 (1 file(s))", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    Handover h = ParseLpRequestId(c.output);
    EXPECT_EQ(h.queue, c.queue);
    EXPECT_EQ(h.job_id, c.job_id);
  }
}

TEST(JobTitleTest, CleansAndCuts) {
  EXPECT_EQ(JobTitle("Invoice 2024-001", "job-1"), "Invoice 2024-001");
  EXPECT_EQ(JobTitle("", "job-1"), "job-1");
  // The bytes C2 85 are the UTF-8 form of the C1 control U+0085 and must go together. The literal
  // is split before "d" because a hex escape takes in each hex digit that follows, so "\x85d"
  // would be read as one escape.
  EXPECT_EQ(JobTitle("a\tb\nc\x7f\xc2\x85"
                     "d",
                     "id"),
            "abcd");  // C0, DEL, C1
  EXPECT_EQ(JobTitle("\x01\x02", "id"), "id");
  EXPECT_EQ(JobTitle("ok\xffok", "id"), "okok");  // invalid byte
  // 255 bytes at most, cut before a character that does not fit.
  std::string euros;
  // 100 characters of 3 bytes make 300 bytes. 85 of them fit exactly, 85 * 3 = 255. With one
  // leading "x" only 84 fit, 1 + 84 * 3 = 253, because the next would end at byte 256; cutting at
  // 255 would leave a broken character.
  for (int i = 0; i < 100; ++i) euros += "\xe2\x82\xac";  // 3 bytes each
  EXPECT_EQ(JobTitle(euros, "id").size(), 255u);
  EXPECT_EQ(JobTitle("x" + euros, "id").size(), 253u);
  EXPECT_TRUE(utf8::IsValid(JobTitle("x" + euros, "id")));
}

TEST(CupsSystemListTest, FailuresWithoutOutputAreErrors) {
  {
    FakeCommands missing;
    // No command is added, so looking up lpstat fails even on a machine where CUPS is installed.
    missing.ActivateAlone();
    Result<std::vector<Info>> list = CupsSystem().List(Bounded());
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.status().message(),
              "lpstat: exec: \"lpstat\": executable file not found in $PATH");
  }
  {
    FakeCommands silent;
    silent.Add("lpstat", "exit 3\n");
    silent.Activate();
    Result<std::vector<Info>> list = CupsSystem().List(Bounded());
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.status().message(), "lpstat: exit status 3");
  }
  {
    FakeCommands hanging;
    // `exec` replaces the shell with sleep, so the kill at the deadline reaches the sleeping
    // process itself. Without it the shell could die while its child lives on with the output
    // still open.
    hanging.Add("lpstat", "exec /bin/sleep 30\n");
    hanging.Activate();
    Result<std::vector<Info>> list = CupsSystem().List(Bounded(std::chrono::milliseconds(200)));
    ASSERT_FALSE(list.ok());
    EXPECT_EQ(list.status().message(), "lpstat: signal: killed");
    // The message names the signal that ended the child, while the code still tells callers that
    // the deadline was the reason.
    EXPECT_TRUE(list.status().Is(Code::kDeadlineExceeded));
  }
}

// ---- Printing, with a fake lp that records what it was given ----

class FakeLpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string out = fake_.dir();
    fake_.Add("lp", ": > " + out + "/args\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> " + out +
                        "/args; last=\"$a\"; done\n"
                        "/usr/bin/stat -c %a \"$last\" > " +
                        out +
                        "/mode\n"
                        "/usr/bin/stat -c %a \"${last%/*}\" > " +
                        out +
                        "/dirmode\n"
                        "/bin/cat \"$last\" > " +
                        out +
                        "/payload\n"
                        "echo 'request id is Office-1 (1 file(s))'\n");
    fake_.Activate();
  }
  std::string Out(const std::string& name) { return Slurp(fake_.dir() + "/" + name); }
  // Splits on newlines, one argument per line, so it suits only arguments without line breaks. The
  // last element is the spool path.
  std::vector<std::string> Args() { return SplitString(TrimSpace(Out("args")), '\n'); }

  FakeCommands fake_;
  TempDir cache_;
  const std::string spool_ = cache_.Sub("spool");
};

struct ArgsCase {
  const char* name;
  std::string printer;
  std::string type;
  int copies;
  std::string media;
  std::vector<std::string> want;  // before the spool path
};

// FakeLpTest already derives from ::testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second Test base.
class LpArgumentsTest : public FakeLpTest, public ::testing::WithParamInterface<ArgsCase> {};

TEST_P(LpArgumentsTest, PassesArgumentsAndPayload) {
  const ArgsCase& c = GetParam();
  // The explicit length keeps the bytes after the embedded NUL, which a plain C string would cut
  // at "binary". The text is 18 bytes, 6 + 1 + 1 + 1 + 1 + 8, and the 19th is the literal's own
  // terminator, so the payload also ends in a NUL.
  const std::string payload("binary\0\xff\x1b@ payload", 19);
  Status s = CupsSystem(spool_).Print(Bounded(), c.printer, c.type, payload, c.copies, c.media);
  ASSERT_TRUE(s.ok()) << s.message();
  std::vector<std::string> args = Args();
  // Checking the size first keeps `args.end() - 1` and `back()` below valid, and catches extra or
  // missing options.
  ASSERT_EQ(args.size(), c.want.size() + 1);
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), c.want);
  EXPECT_THAT(args.back(), StartsWith(spool_ + "/plovex-print-"));
  EXPECT_EQ(Out("payload"), payload);
  EXPECT_EQ(Out("mode"), "600\n");
  EXPECT_EQ(Out("dirmode"), "700\n");
  // The spool file must be gone after a successful print as well as after a failed one.
  EXPECT_THAT(DirEntries(spool_), ElementsAre());
}

// Copies of 1, 0 and -3 all leave out "-n". No IppClient is given, so "Letter" adds no media
// option, and "A4 " with its trailing space is not taken for "a4". The odd queue name would be
// split or expanded by a shell; arriving as one argument, it shows that none is involved.
INSTANTIATE_TEST_SUITE_P(
    Cases, LpArgumentsTest,
    ::testing::Values(
        ArgsCase{"PdfCopiesA4",
                 "Office",
                 "pdf",
                 2,
                 "A4",
                 {"-d", "Office", "-n", "2", "-o", "fit-to-page", "-o", "media=a4"}},
        ArgsCase{"PdfLowerA4OneCopy",
                 "Office",
                 "pdf",
                 1,
                 "a4",
                 {"-d", "Office", "-o", "fit-to-page", "-o", "media=a4"}},
        ArgsCase{"PdfLetter", "Office", "pdf", 0, "Letter", {"-d", "Office", "-o", "fit-to-page"}},
        ArgsCase{"PdfEmptyMediaNegativeCopies",
                 "Office",
                 "pdf",
                 -3,
                 "",
                 {"-d", "Office", "-o", "fit-to-page"}},
        ArgsCase{
            "PdfA4Lookalike", "Office", "pdf", 1, "A4 ", {"-d", "Office", "-o", "fit-to-page"}},
        ArgsCase{"ZplDefaultDestination", "", "zpl", 1, "", {"-o", "raw"}},
        ArgsCase{"EscposIgnoresMedia",
                 "Receipt",
                 "escpos",
                 3,
                 "A4",
                 {"-d", "Receipt", "-n", "3", "-o", "raw"}},
        ArgsCase{"OddQueueNamePassedUnchanged",
                 "-x; rm -rf $HOME",
                 "raw",
                 1,
                 "80mm",
                 {"-d", "-x; rm -rf $HOME", "-o", "raw"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(FakeLpTest, SubmitGivesTitleQueueMediaAndTheJobId) {
  auto ipp = std::make_shared<testing::FakeIppClient>();
  PrinterAttributes office;
  office.name = "Office";
  office.media = {"na_letter_8.5x11in", "iso_a4_210x297mm", "na_number-10_4.125x9.5in"};
  ipp->SetPrinter(office);
  struct Case {
    std::string media;
    std::vector<std::string> want;
    std::string sides = "";
  };
  const Case cases[] = {
      {"A4",
       {"-d", "Office", "-t", "Invoice", "-o", "fit-to-page", "-o", "media=a4", "-o",
        "sides=two-sided-long-edge"},
       "two-sided-long-edge"},
      {"letter",
       {"-d", "Office", "-t", "Invoice", "-o", "fit-to-page", "-o", "media=na_letter_8.5x11in"}},
      {"#10",
       {"-d", "Office", "-t", "Invoice", "-o", "fit-to-page", "-o",
        "media=na_number-10_4.125x9.5in"}},
      {"A4", {"-d", "Office", "-t", "Invoice", "-o", "fit-to-page", "-o", "media=a4"}},
      {"legal", {"-d", "Office", "-t", "Invoice", "-o", "fit-to-page"}},  // not offered
      {"80mm", {"-d", "Office", "-t", "Invoice", "-o", "fit-to-page"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    PrintRequest request;
    request.printer_id = "Office";
    request.content_type = "pdf";
    request.media = c.media;
    request.sides = c.sides;
    request.title = "Invoice";
    auto handed = CupsSystem(spool_, ipp).Submit(Bounded(), request, "%PDF-1.4");
    ASSERT_TRUE(handed.ok()) << handed.status().message();
    EXPECT_EQ(handed->queue, "Office");
    EXPECT_EQ(handed->job_id, 1);
    std::vector<std::string> args = Args();
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1), c.want);
  }
  // The scheduler away: only "a4" counts, as without it.
  ipp->SetReachable(false);
  PrintRequest request;
  request.printer_id = "Office";
  request.content_type = "pdf";
  request.media = "letter";
  ASSERT_TRUE(CupsSystem(spool_, ipp).Submit(Bounded(), request, "%PDF-1.4").ok());
  std::vector<std::string> args = Args();
  EXPECT_EQ(std::vector<std::string>(args.begin(), args.end() - 1),
            (std::vector<std::string>{"-d", "Office", "-o", "fit-to-page"}));
}

TEST_F(FakeLpTest, UnsupportedContentTypeCreatesAndRunsNothing) {
  // Content types are compared exactly, unlike the media "A4": "PDF" in capitals is refused, and
  // so is an empty type.
  for (const char* type : {"PDF", "text", ""}) {
    Status s = CupsSystem(spool_).Print(Bounded(), "Office", type, "x", 1, "");
    EXPECT_EQ(s.message(), "unsupported content type " + Quote(type));
  }
  // The type is checked before any side effect, so not even the spool directory is made.
  EXPECT_FALSE(FileExists(spool_));
  EXPECT_FALSE(FileExists(fake_.dir() + "/args"));
}

TEST_F(FakeLpTest, LpFailuresCarryOutputAndCause) {
  struct Case {
    std::string script;
    std::string want;
  };
  // With no output the message keeps an empty middle part, "lp: : exit status 1". In the second
  // case the outer spaces are trimmed, but lp's own "lp:" prefix stays, so it appears twice.
  for (const Case& c : {
           Case{"exit 1\n", "lp: : exit status 1"},
           Case{"echo '  lp: The printer or class does not exist.  ' >&2\nexit 1\n",
                "lp: lp: The printer or class does not exist.: exit status 1"},
       }) {
    // Replaces the script installed by SetUp; the fake directory is already active, so the next
    // run uses the new one.
    fake_.Add("lp", c.script);
    Status s = CupsSystem(spool_).Print(Bounded(), "Nope", "raw", "data", 1, "");
    EXPECT_EQ(s.message(), c.want);
    EXPECT_THAT(DirEntries(spool_), ElementsAre());
  }
}

TEST_F(FakeLpTest, HangingLpIsKilledAtTheDeadline) {
  fake_.Add("lp", "exec /bin/sleep 30\n");
  Status s = CupsSystem(spool_).Print(Bounded(std::chrono::milliseconds(200)), "Office", "raw",
                                      "data", 1, "");
  EXPECT_EQ(s.message(), "lp: : signal: killed");
  EXPECT_TRUE(s.Is(Code::kDeadlineExceeded));
  // Killing the child must not skip the clean-up of the spool file.
  EXPECT_THAT(DirEntries(spool_), ElementsAre());
}

TEST_F(FakeLpTest, SpoolDirectoryThatCannotBeMadeFailsBeforeLp) {
  // A regular file stands where a parent directory is needed, so creating the spool directory
  // fails even for root, which a permission-based set-up would not ensure.
  ASSERT_TRUE(WriteFileAtomic(cache_.Sub("file"), "x").ok());
  Status s = CupsSystem(cache_.Sub("file/spool")).Print(Bounded(), "Office", "raw", "x", 1, "");
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("not a directory"));
  EXPECT_FALSE(FileExists(fake_.dir() + "/args"));
}

TEST_F(FakeLpTest, DefaultSpoolDirectoryIsUnderTheUserCache) {
  // Points the user cache at the temporary directory, so the default path can be checked without
  // touching the real cache of whoever runs the tests.
  ScopedEnv cache_home("XDG_CACHE_HOME", cache_.path());
  Result<std::string> dir = DefaultSpoolDir();
  ASSERT_TRUE(dir.ok());
  EXPECT_EQ(*dir, cache_.path() + "/Plovex/PrintAgent/spool");
  // An empty spool directory argument makes Print work out the default at the time of the call, so
  // the variable set above takes effect.
  ASSERT_TRUE(CupsSystem().Print(Bounded(), "", "raw", "x", 1, "").ok());
  EXPECT_THAT(Args().back(), StartsWith(*dir + "/plovex-print-"));
  EXPECT_THAT(DirEntries(*dir), ElementsAre());
}

// ---- A real print road: CupsSystem -> lp -> private cupsd -> raw queue -> TCP sink ----

class RealCupsTest : public ::testing::Test {
 protected:
  // Starts one scheduler for the whole suite instead of one per test. A start failure is kept as
  // text and `cups_` is reset to null, so that each test's SetUp can report the cause.
  static void SetUpTestSuite() {
    if (!PrivateCups::Installed() || geteuid() != 0) return;
    cups_ = new PrivateCups();
    Status s = cups_->Start();
    if (!s.ok()) {
      start_error_ = new std::string(s.message());
      delete cups_;
      cups_ = nullptr;
    }
  }
  static void TearDownTestSuite() {
    delete cups_;
    cups_ = nullptr;
  }
  void SetUp() override {
    if (!PrivateCups::Installed()) GTEST_SKIP() << "cupsd is not installed; CUPS tests skipped";
    if (geteuid() != 0) GTEST_SKIP() << "a private cupsd needs root; CUPS tests skipped";
    // The streamed text is evaluated only when the assertion fails, that is after a failed start,
    // when `start_error_` has been set. On success that pointer is null and must not be read.
    ASSERT_NE(cups_, nullptr) << "private cupsd did not start: " << *start_error_;
  }

  // A raw queue that feeds a new sink.
  std::unique_ptr<TcpSink> Queue(const std::string& name) {
    // The sink comes first because the queue needs its port. The caller must keep the returned
    // sink alive until the job has been delivered. EXPECT is used because ASSERT macros return
    // without a value and do not compile in a function that returns one.
    auto sink = std::make_unique<TcpSink>();
    Status s = cups_->AddRawQueue(name, sink->port());
    EXPECT_TRUE(s.ok()) << s.message();
    return sink;
  }

  // Shared by the suite's tests, so queues and the default destination set by one test are still
  // there in the next. Tests use different queue names, and one that relies on the default sets it
  // itself.
  static PrivateCups* cups_;
  static std::string* start_error_;
  TempDir cache_;
  const std::string spool_ = cache_.Sub("spool");
};
PrivateCups* RealCupsTest::cups_ = nullptr;
std::string* RealCupsTest::start_error_ = nullptr;

// lp returns once the scheduler has accepted the job, and delivery follows in the background, so
// the tests wait on the sink for up to this long instead of reading it at once.
constexpr auto kDelivery = std::chrono::seconds(60);

TEST_F(RealCupsTest, ListsQueuesAndTheDefault) {
  auto a = Queue("Office_Laser");
  auto b = Queue("Receipt-80");
  ASSERT_TRUE(cups_->SetDefault("Receipt-80").ok());
  Result<std::vector<Info>> list = CupsSystem().List(Bounded());
  ASSERT_TRUE(list.ok()) << list.status().message();
  std::vector<std::pair<std::string, bool>> got;
  for (const Info& p : *list) got.emplace_back(p.id, p.is_default);
  // A superset check, because queues added by other tests in the suite may be listed as well.
  EXPECT_THAT(got, ::testing::IsSupersetOf({std::pair<std::string, bool>{"Office_Laser", false},
                                            std::pair<std::string, bool>{"Receipt-80", true}}));
}

TEST_F(RealCupsTest, RawPayloadArrivesUnchanged) {
  auto sink = Queue("Label");
  std::string payload = "^XA^FO50,50^FDPlovex^FS^XZ\n";
  // Appends each byte value from 0 to 255, so a change to NUL, line endings or high bytes anywhere
  // on the way would show.
  for (int i = 0; i < 256; ++i) payload.push_back(static_cast<char>(i));
  Status s = CupsSystem(spool_).Print(Bounded(), "Label", "zpl", payload, 1, "A4");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_THAT(DirEntries(spool_), ElementsAre());
  ASSERT_TRUE(sink->WaitForConnections(1, kDelivery)) << cups_->ErrorLog();
  EXPECT_EQ(sink->Received().at(0), payload);
}

TEST_F(RealCupsTest, DefaultDestinationPrintsWhenNoPrinterIsGiven) {
  auto sink = Queue("DefaultReceipt");
  ASSERT_TRUE(cups_->SetDefault("DefaultReceipt").ok());
  const std::string payload = "\x1b@Hello receipt\n\x1dV\x41\x03";
  // The empty printer id leaves out "-d", and the scheduler picks the default set above.
  Status s = CupsSystem(spool_).Print(Bounded(), "", "escpos", payload, 1, "80mm");
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(sink->WaitForConnections(1, kDelivery)) << cups_->ErrorLog();
  EXPECT_EQ(sink->Received().at(0), payload);
}

TEST_F(RealCupsTest, PdfThroughARawQueue) {
  auto sink = Queue("OfficePdf");
  const std::string pdf =
      "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n"
      "2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
      "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 595 842]>>endobj\n"
      "trailer<</Root 1 0 R>>\n%%EOF\n";
  // The "fit-to-page" and "media=a4" options go along with the job, yet must not alter the bytes a
  // raw queue delivers.
  Status s = CupsSystem(spool_).Print(Bounded(), "OfficePdf", "pdf", pdf, 1, "a4");
  ASSERT_TRUE(s.ok()) << s.message();
  EXPECT_THAT(DirEntries(spool_), ElementsAre());
  ASSERT_TRUE(sink->WaitForConnections(1, kDelivery)) << cups_->ErrorLog();
  // A raw queue has no filters: the document reaches the device as it was spooled.
  EXPECT_EQ(sink->Received().at(0), pdf);
}

TEST_F(RealCupsTest, CopiesReachTheDeviceThroughARawQueue) {
  auto sink = Queue("Copies");
  const std::string payload = "^XA^FDcopy^FS^XZ\n";
  Status s = CupsSystem(spool_).Print(Bounded(), "Copies", "zpl", payload, 2, "");
  // Copies are left to lp through "-n 2"; the payload is spooled once.
  ASSERT_TRUE(s.ok()) << s.message();
  ASSERT_TRUE(sink->WaitForConnections(1, kDelivery)) << cups_->ErrorLog();
  // The socket backend sends a raw job's copies one after another on one connection.
  EXPECT_EQ(sink->Received().at(0), payload + payload);
}

TEST_F(RealCupsTest, UnknownQueueIsAnLpError) {
  Status s = CupsSystem(spool_).Print(Bounded(), "NoSuchQueue", "raw", "x", 1, "");
  EXPECT_THAT(s.message(), StartsWith("lp: "));
  // Only the frame of the message is checked, since the text in between is lp's own and may differ
  // between systems.
  EXPECT_THAT(s.message(), HasSubstr(": exit status "));
  EXPECT_THAT(DirEntries(spool_), ElementsAre());
}

}  // namespace
}  // namespace plovex::printer
