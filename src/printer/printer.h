#pragma once
// The printer record and the printing-system interface.
//
// Info is one printer as every listing carries it. System is how the rest of the
// agent lists printers and prints through a print queue; CupsSystem
// (printer/cups_system.h) is the implementation that drives "lpstat" and "lp".
//
// The content-type and media-size vocabularies are constants of the agent, not
// asked from printers or drivers. DefaultInfo gives every printer its own copy.
//
// Thread safety: Info is a plain value. System implementations must allow List and
// Print from several threads at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.h"
#include "common/json.h"
#include "common/status.h"

namespace plovex::printer {

// The listing's error when the scheduler cannot be reached (code kUnavailable).
inline constexpr std::string_view kPrintingSystemDown = "printing system is not running";

// In the order in which discovery lists them.
inline constexpr std::string_view kContentTypes[] = {"pdf", "escpos", "zpl", "tspl", "dpl", "raw"};
inline constexpr std::string_view kMediaSizes[] = {"80mm", "58mm", "A4", "Letter"};

// True when `type` is exactly (case-sensitive) one of kContentTypes.
bool IsContentType(std::string_view type);

// The content types of a raw queue (receipt and label printers) and of any other
// queue, once its kind is known.
inline constexpr std::string_view kRawContentTypes[] = {"escpos", "zpl", "tspl", "dpl", "raw"};
inline constexpr std::string_view kDocumentContentTypes[] = {"pdf"};

struct Info {
  std::string id;          // used to print: the print queue name
  std::string name;        // display name
  std::string share_name;  // empty unless shared under another name
  bool is_default = false;
  bool is_raw = false;  // takes raw device bytes rather than documents
  std::vector<std::string> content_types;
  std::vector<std::string> media_sizes;  // labels (DescribeMedia), or kMediaSizes
  // As the printing system reports them; `state` empty when it was not asked or did
  // not answer (then none of the three is shown).
  std::string state;                       // "idle", "processing" or "stopped"
  std::vector<std::string> state_reasons;  // IPP printer-state-reasons without "none"
  bool accepting = false;                  // accepts jobs
  // Not shown in the listing. `described`: these, and is_raw, content_types and
  // media_sizes above, were read from the printing system (else they are the fixed
  // vocabularies and say nothing of the printer).
  bool described = false;
  std::vector<std::string> media_names;  // PWG names of media_sizes, in their order
  bool duplex = false;                   // prints two-sided

  friend bool operator==(const Info&, const Info&) = default;
};

// What print submission needs besides the payload.
struct PrintRequest {
  std::string printer_id;    // print queue; empty: the default destination
  std::string content_type;  // one of kContentTypes
  int copies = 1;            // <= 1 prints once
  std::string media;         // requested media size (see System::Submit)
  std::string title;         // the job's name in the queue; empty: none given
  std::string sides;         // IPP "sides" for PDF ("two-sided-long-edge", ...); empty: none
  // A private file that already holds the payload, unchanged while the submission
  // runs (the job store's document): a system that hands files over may read it
  // from there instead of writing a copy. Empty: none.
  std::string document;
};

// Where a submission went: the queue and its job id (0 when not known).
struct Handover {
  std::string queue;
  int64_t job_id = 0;
};

// A printer named `queue` as discovery makes it: ID and Name set to the queue name,
// the full content-type and media-size lists, nothing else.
Info DiscoveredInfo(const std::string& queue);

// The printer with id `id` in `printers` (ASCII letter case ignored, as CUPS names
// are), or the default printer when `id` is empty; nullptr when there is none.
const Info* FindPrinter(const std::vector<Info>& printers, std::string_view id);

// {"id", "name", ["shareName"], "isDefault", ["isRaw"], "contentTypes", "mediaSizes",
// ["state", "stateReasons", "accepting", "words"]}: "shareName" only when not empty,
// "isRaw" only when true, the last four only when `state` is known ("words": the state
// in words, printer/words.h); lists never null.
json::Value InfoToJson(const Info& info);
json::Value InfosToJson(const std::vector<Info>& infos);  // always an array

class System {
 public:
  virtual ~System() = default;

  // One listing of the printing system, bounded by `ctx`.
  virtual Result<std::vector<Info>> List(const Context& ctx) = 0;

  // Hands `payload` to print queue `printer_id` (empty: the default destination).
  // `copies` <= 1 prints once; `media` matters only as "a4" (any case) for PDF.
  // Success means the printing system accepted the job, not that it was printed.
  virtual Status Print(const Context& ctx, const std::string& printer_id,
                       const std::string& content_type, std::string_view payload, int copies,
                       const std::string& media) = 0;

  // Print with a title, telling where the job went. `media` may also name any media
  // of the queue (see CupsSystem). The default forwards to Print and knows no job id.
  virtual Result<Handover> Submit(const Context& ctx, const PrintRequest& request,
                                  std::string_view payload) {
    Status s = Print(ctx, request.printer_id, request.content_type, payload, request.copies,
                     request.media);
    if (!s.ok()) return s;
    return Handover{request.printer_id, 0};
  }
};

}  // namespace plovex::printer
