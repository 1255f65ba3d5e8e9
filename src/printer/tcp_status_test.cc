#include "printer/tcp_status.h"

#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "printer/tcp_status_book.h"
#include "testing/eventually.h"
#include "testing/status_printer.h"
#include "testing/tcp_sink.h"

namespace plovex::printer {
namespace {

using plovex::testing::StatusPrinter;
using Kind = StatusPrinter::Kind;
using Condition = StatusPrinter::Condition;
using Outcome = TcpStatusReply::Outcome;
using namespace std::chrono_literals;

TcpDestination At(const std::string& address) { return *ParseTcpDestination(address); }

TcpLanguage LanguageOf(Kind kind) {
  return kind == Kind::kZpl ? TcpLanguage::kZpl : TcpLanguage::kEscPos;
}

TcpStatusReply Query(const StatusPrinter& printer, Kind kind,
                     std::chrono::milliseconds timeout = 2s) {
  return QueryTcpPrinterStatus(Context::Background(), At(printer.address()), LanguageOf(kind),
                               timeout, TcpGuard{});
}

// Each documented condition, asked of a printer that answers in its language's layout.
TEST(TcpStatusTest, EachConditionReadsAsItsReason) {
  struct Case {
    Kind kind;
    Condition condition;
    std::vector<std::string> reasons;
    bool can_print;
    std::string words;  // after "<Label|Receipt> printer at 127.0.0.1:<port>: "
  };
  for (const Case& c : {
           Case{Kind::kZpl, Condition::kHealthy, {}, true, "ready"},
           Case{Kind::kZpl, Condition::kPaperOut, {"media-empty-error"}, false, "out of labels"},
           Case{Kind::kZpl, Condition::kHeadOpen, {"cover-open-error"}, false, "head open"},
           Case{Kind::kZpl,
                Condition::kRibbonOut,
                {"marker-supply-empty-error"},
                false,
                "ribbon out"},
           Case{Kind::kZpl, Condition::kPaused, {"paused-report"}, true, "paused"},
           Case{Kind::kZpl,
                Condition::kBufferFull,
                {"spool-area-full-report"},
                true,
                "receive buffer full"},
           Case{Kind::kZpl, Condition::kSlow, {}, true, "ready"},
           Case{Kind::kEscPos, Condition::kHealthy, {}, true, "ready"},
           Case{Kind::kEscPos, Condition::kPaperOut, {"media-empty-error"}, false, "out of paper"},
           Case{Kind::kEscPos, Condition::kHeadOpen, {"cover-open-error"}, false, "cover open"},
           Case{Kind::kEscPos, Condition::kOffline, {"offline-error"}, false, "offline"},
           Case{Kind::kEscPos,
                Condition::kPaperNearEnd,
                {"media-low-report"},
                true,
                "paper nearly out"},
           Case{Kind::kEscPos, Condition::kSlow, {}, true, "ready"},
       }) {
    StatusPrinter printer(c.kind, c.condition);
    TcpStatusReply reply = Query(printer, c.kind);
    const std::string what =
        printer.address() + " " + StatusPrinter::StatusAnswer(c.kind, c.condition);
    ASSERT_EQ(reply.outcome, Outcome::kAnswered) << what << ": " << reply.error.message();
    EXPECT_EQ(reply.status.reasons, c.reasons) << what;
    EXPECT_EQ(reply.status.CanPrint(), c.can_print) << what;
    EXPECT_EQ(
        StatusMessage(LanguageOf(c.kind), At(printer.address()).Place(), reply.status.reasons),
        std::string(c.kind == Kind::kZpl ? "Label" : "Receipt") + " printer at " +
            printer.address() + ": " + c.words);
    EXPECT_EQ(printer.QueryConnections(), 1) << what;
    EXPECT_TRUE(printer.Printed().empty()) << what;  // a query prints nothing
  }
}

TEST(TcpStatusTest, NoWholeAnswerIsSilenceAndNoConnectionIsNotReached) {
  for (Kind kind : {Kind::kZpl, Kind::kEscPos}) {
    StatusPrinter silent(kind, Condition::kSilent);
    TcpStatusReply reply = Query(silent, kind, 200ms);
    EXPECT_EQ(reply.outcome, Outcome::kSilent);
    EXPECT_EQ(reply.error.message(),
              "printer at " + silent.address() + " did not answer the status query");

    StatusPrinter slow(kind, Condition::kSlow);
    slow.SetSlowAnswer(600ms);
    EXPECT_EQ(Query(slow, kind, 200ms).outcome, Outcome::kSilent);

    StatusPrinter off(kind);
    off.SetRefusing(true);
    reply = Query(off, kind);
    EXPECT_EQ(reply.outcome, Outcome::kNotReached);
    EXPECT_TRUE(reply.error.Is(Code::kUnavailable)) << reply.error.message();
    off.SetRefusing(false);  // the same port takes connections again
    EXPECT_EQ(Query(off, kind).outcome, Outcome::kAnswered);
  }
  plovex::testing::TcpSink sink;
  // The target rules apply as for printing.
  TcpGuard own;
  own.own_ports = {static_cast<uint16_t>(sink.port())};
  TcpStatusReply refused =
      QueryTcpPrinterStatus(Context::Background(), At(sink.address()), TcpLanguage::kZpl, 2s, own);
  EXPECT_EQ(refused.outcome, Outcome::kNotReached);
  EXPECT_EQ(refused.error.message(), "printer address is this agent's own");
}

TEST(TcpStatusTest, AnswersOutsideTheLayoutAreNotRead) {
  const std::string healthy = StatusPrinter::StatusAnswer(Kind::kZpl, Condition::kHealthy);
  EXPECT_TRUE(ParseZplHostStatus(healthy));
  EXPECT_FALSE(
      ParseZplHostStatus(healthy.substr(0, healthy.find("\x03\r\n\x02") + 3)));  // one string
  EXPECT_FALSE(
      ParseZplHostStatus("\x02"
                         "030,0,0\x03\r\n\x02"
                         "000,0,0,0\x03\r\n"));  // short
  EXPECT_FALSE(
      ParseZplHostStatus("\x02"
                         "030,2,0,1245,000,0,0,0,000,0,0,0\x03\r\n\x02"
                         "000,0,0,0,0,2,4,0,00000000,1,000\x03\r\n"));
  // Bits 1 and 4 always set, 0 and 7 always clear.
  EXPECT_TRUE(ParseEscPosStatus(0x12, 0x12, 0x12));
  EXPECT_FALSE(ParseEscPosStatus(0x00, 0x12, 0x12));
  EXPECT_FALSE(ParseEscPosStatus(0x12, 0x93, 0x12));
  EXPECT_FALSE(ParseEscPosStatus(0x12, 0x12, 0x13));
  // Offline because the paper is being fed by the button: nothing to report.
  EXPECT_TRUE(ParseEscPosStatus(0x1a, 0x1a, 0x12)->reasons.empty());
  // Only tspl, dpl and raw are never asked.
  EXPECT_EQ(StatusLanguageFor("zpl"), TcpLanguage::kZpl);
  EXPECT_EQ(StatusLanguageFor("escpos"), TcpLanguage::kEscPos);
  for (const char* type : {"tspl", "dpl", "raw", "pdf", "ZPL"})
    EXPECT_FALSE(StatusLanguageFor(type));
}

TEST(TcpStatusBookTest, SilentPrinterCostsOneTimeOutUntilThePauseEnds) {
  StatusPrinter printer(Kind::kZpl, Condition::kSilent);
  TcpStatusBook::Options options;
  options.timeout = 200ms;
  options.silent_pause = 1h;
  TcpStatusBook book(options);
  // Four at once, then four more: one connection in all.
  std::vector<std::thread> askers;
  std::vector<Outcome> outcomes(8);
  for (size_t i = 0; i < 4; ++i) {
    askers.emplace_back([&, i] {
      outcomes[i] =
          book.Ask(Context::Background(), At(printer.address()), TcpLanguage::kZpl, {}).outcome;
    });
  }
  for (auto& t : askers) t.join();
  for (size_t i = 4; i < 8; ++i) {
    outcomes[i] =
        book.Ask(Context::Background(), At(printer.address()), TcpLanguage::kZpl, {}).outcome;
  }
  for (Outcome o : outcomes) EXPECT_EQ(o, Outcome::kSilent);
  EXPECT_EQ(printer.QueryConnections(), 1);
  auto last = book.Last(At(printer.address()).Canonical());
  ASSERT_TRUE(last);
  EXPECT_EQ(last->reply.outcome, Outcome::kSilent);

  // Once the pause is over the printer is asked again.
  options.silent_pause = 300ms;
  TcpStatusBook brief(options);
  EXPECT_EQ(brief.Ask(Context::Background(), At(printer.address()), TcpLanguage::kZpl, {}).outcome,
            Outcome::kSilent);
  printer.SetCondition(Condition::kPaperOut);
  EXPECT_TRUE(plovex::testing::Eventually([&] {
    return brief.Ask(Context::Background(), At(printer.address()), TcpLanguage::kZpl, {}).outcome ==
           Outcome::kAnswered;
  }));
  EXPECT_EQ(printer.QueryConnections(), 3);  // the silent one, then the answered one
  EXPECT_EQ(brief.Last(At(printer.address()).Canonical())->reply.status.reasons,
            std::vector<std::string>{"media-empty-error"});
}

}  // namespace
}  // namespace plovex::printer
