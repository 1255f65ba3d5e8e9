#pragma once
// How a label or receipt printer on the raw TCP road says it is: the status queries
// of its own language, asked on a connection of their own (the printing connection
// never reads).
//
// - ZPL (label printers): "~HS" (host status). The printer answers three strings
//   "STX ... ETX CR LF" of comma-separated fields; the first two are read:
//   string 1 "aaa,b,c,dddd,eee,f,g,h,iii,j,k,l": b paper out, c paused, f receive
//   buffer full; string 2 "mmm,n,o,p,q,r,s,t,uuuuuuuu,v,www": o head open (up),
//   p ribbon out. A flag is "0" or "1".
// - ESC/POS (receipt printers): DLE EOT 1, 2 and 4 (real-time status), one byte back
//   each, with bits 1 and 4 set and bits 0 and 7 clear: n=1 bit 3 offline; n=2 bit 2
//   cover open, bit 3 paper being fed by the button, bit 5 stopped by paper end,
//   bit 6 an error; n=4 bits 2-3 paper near end, bits 5-6 paper end.
//
// What was learnt is a list of reasons, IPP printer-state-reasons keywords with their
// suffix: "-error" when the printer cannot print ("media-empty-error" paper or labels
// out, "marker-supply-empty-error" ribbon out, "cover-open-error" head or cover open,
// "offline-error", "other-error"), "-report" when it can ("media-low-report" paper
// near end, "paused-report", "spool-area-full-report" receive buffer full). An
// offline receipt printer names its cause rather than "offline-error" when it gives
// one; one offline only while its paper is fed by the button reports nothing.
//
// Thread safety: pure functions, and QueryTcpPrinterStatus, which blocks the calling
// thread (a worker thread, never an I/O thread) for at most its time-out.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/status.h"
#include "printer/tcp.h"
#include "printer/tcp_target.h"

namespace plovex::printer {

enum class TcpLanguage { kZpl, kEscPos };

// The language whose status query a job of `content_type` may ask: "zpl" and "escpos"
// only (never "tspl", "dpl" or "raw").
std::optional<TcpLanguage> StatusLanguageFor(std::string_view content_type);
// "zpl" or "escpos".
std::string_view LanguageName(TcpLanguage language);

// The reason of a printer that could not be reached at all.
inline constexpr std::string_view kReasonUnreachable = "printer-unreachable";

struct TcpPrinterStatus {
  TcpLanguage language = TcpLanguage::kZpl;
  std::vector<std::string> reasons;  // empty: ready

  // False when a reason says the printer cannot print ("-error").
  bool CanPrint() const;
  friend bool operator==(const TcpPrinterStatus&, const TcpPrinterStatus&) = default;
};

// The first two strings of a "~HS" answer, or nullopt when `answer` does not hold two
// whole strings of the documented layout (the rest is not read).
std::optional<TcpPrinterStatus> ParseZplHostStatus(std::string_view answer);
// The three DLE EOT answers (n = 1, 2, 4), or nullopt when one is not a status byte.
std::optional<TcpPrinterStatus> ParseEscPosStatus(uint8_t printer, uint8_t offline_cause,
                                                  uint8_t paper);

// The status in words for people: "Label printer at 10.0.0.7: out of labels",
// "Receipt printer at 10.0.0.7:9101: cover open, paper nearly out", "... : ready".
// `place`: TcpDestination::Place().
std::string StatusMessage(TcpLanguage language, std::string_view place,
                          const std::vector<std::string>& reasons);

// What a status query came to.
struct TcpStatusReply {
  enum class Outcome {
    kAnswered,    // `status` holds the answer
    kSilent,      // reached, but no whole answer in time (closed first, or something
                  // else answered): "printer at A did not answer the status query"
    kNotReached,  // not dialled or not connected (the dial's error), or cancelled
  };
  Outcome outcome = Outcome::kNotReached;
  TcpPrinterStatus status;
  Status error;  // why there is no answer
};

// Asks the printer at `destination` on a new connection, through the same target
// rules as printing (`guard`), everything within `timeout`.
TcpStatusReply QueryTcpPrinterStatus(const Context& ctx, const TcpDestination& destination,
                                     TcpLanguage language, std::chrono::milliseconds timeout,
                                     const TcpGuard& guard);

}  // namespace plovex::printer
