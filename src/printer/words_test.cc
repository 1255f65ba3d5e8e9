#include "printer/words.h"

#include <gtest/gtest.h>

namespace plovex::printer {
namespace {

TEST(ReasonWordsTest, KeywordsInWordsRoutineSilentUnknownVerbatim) {
  struct Case {
    const char* reason;
    const char* words;
    bool attention;
    bool refusal;
  } cases[] = {
      {"media-empty", "out of paper", true, false},
      {"media-empty-error", "out of paper", true, false},
      {"media-needed-report", "needs paper", true, false},
      {"media-jam-error", "paper jam", true, false},
      {"door-open-report", "a door is open", true, false},
      {"cover-open", "the cover is open", true, false},
      {"toner-low-warning", "toner low", false, false},
      {"toner-empty-error", "out of toner", true, false},
      {"toner-empty-warning", "out of toner", true, false},
      {"marker-supply-low-report", "ink or toner low", false, false},
      {"marker-supply-empty-error", "out of ink or toner", true, false},
      {"offline-report", "the printer is offline", true, false},
      {"connecting-to-device", "connecting to the printer", false, false},
      {"paused", "the queue is paused", true, false},
      {"media-low-report", "paper low", false, false},
      // Routine: nothing to say.
      {"none", "", false, false},
      {"job-printing", "", false, false},
      {"processing-to-stop-point", "", false, false},
      {"job-hold-until-specified", "", false, false},
      {"cups-waiting-for-job-completed", "", false, false},
      // Keywords whose own name ends in "-error".
      {"document-format-error", "the printer could not read this document", false, true},
      {"document-unprintable-error", "the printer could not print this document", false, true},
      {"unsupported-document-format", "the printer does not take this kind of document", false,
       true},
      {"job-gone", "the print queue no longer has this job", false, false},
      // Unknown: verbatim, suffix and all.
      {"media-empty-extra", "media-empty-extra", false, false},
      {"com.vendor-fuser-warning", "com.vendor-fuser-warning", false, false},
      {"-error", "-error", false, false},
      {"", "", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ReasonWords(c.reason), c.words) << c.reason;
    EXPECT_EQ(NeedsAttention(c.reason), c.attention) << c.reason;
    EXPECT_EQ(IsRefusal(c.reason), c.refusal) << c.reason;
  }
  EXPECT_EQ(ReasonsWords({"job-printing", "media-empty-error", "media-empty-report", "toner-low",
                          "vendor-x"}),
            "out of paper, toner low, vendor-x");
  EXPECT_EQ(ReasonsWords({"none", "job-queued"}), "");
}

TEST(PrinterWordsTest, StateAndReasons) {
  struct Case {
    const char* state;
    std::vector<std::string> reasons;
    bool accepting;
    PrinterWords words;
  } cases[] = {
      {"idle", {}, true, {"Ready", "Ready", false}},
      {"idle", {"toner-low-warning"}, true, {"Ready", "Ready: toner low", false}},
      {"processing", {"media-empty-error"}, true, {"Printing", "Printing: out of paper", true}},
      {"stopped", {"paused"}, true, {"Paused", "Paused", true}},
      {"stopped", {"paused", "cover-open"}, true, {"Paused", "Paused: the cover is open", true}},
      {"stopped", {"offline-report"}, true, {"Stopped", "Stopped: the printer is offline", true}},
      {"idle", {}, false, {"Not accepting jobs", "Not accepting jobs", true}},
      {"stopped",
       {"paused"},
       false,
       {"Not accepting jobs", "Not accepting jobs: the queue is paused", true}},
  };
  for (const Case& c : cases) {
    Info info;
    info.state = c.state;
    info.state_reasons = c.reasons;
    info.accepting = c.accepting;
    EXPECT_EQ(WordsOf(info), c.words) << c.state << " " << c.reasons.size();
  }
  EXPECT_EQ(WordsOf(Info()), std::nullopt);  // the state was not told
  EXPECT_EQ(json::EncodeBody(ToJson({"Paused", "Paused", true})),
            "{\"label\":\"Paused\",\"text\":\"Paused\",\"attention\":true}\n");
  EXPECT_EQ(json::EncodeBody(ToJson({"Ready", "Ready", false})),
            "{\"label\":\"Ready\",\"text\":\"Ready\"}\n");
}

TEST(FailureWordsTest, NoSocketAddressesNoRepeatedPrefixes) {
  struct Case {
    const char* error;
    const char* words;
  } cases[] = {
      {"dial tcp 10.0.0.9:9100: connect: connection refused", "the printer refused the connection"},
      {"dial tcp [fd00::5]:9100: i/o timeout", "the printer did not answer"},
      {"write tcp 127.0.0.1:54126->127.0.0.1:9105: i/o timeout", "the printer stopped taking data"},
      {"write tcp 127.0.0.1:54126->127.0.0.1:9105: connection reset by peer",
       "the printer closed the connection"},
      {"dial tcp 10.0.0.9:9100: connect: no route to host", "the printer cannot be reached"},
      {"dial tcp 10.0.0.9:9100: context deadline exceeded", "the printer did not answer in time"},
      {"dial tcp 10.0.0.9:9100: connect: permission denied", "permission denied"},
      {"lp: lp: Error - The printer or class does not exist.: exit status 1",
       "the printer or class does not exist"},
      {"lp: lp: Error - Destination \"Office\" is not accepting jobs.: exit status 1",
       "destination \"Office\" is not accepting jobs"},
      {"lp: : signal: killed", "the print queue did not answer in time"},
      {"printer host must be loopback or private network",
       "printer host must be loopback or private network"},
      {"interrupted during the last attempt", "interrupted during the last attempt"},
      {"IPP refused it.", "IPP refused it"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(FailureWords(c.error), c.words) << c.error;
}

}  // namespace
}  // namespace plovex::printer
