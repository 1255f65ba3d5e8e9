#pragma once
// Health and diagnostics documents of the agent.
//
// The handlers take one snapshot of the agent's components for each request
// (HealthInputs) and turn it into JSON with the pure functions below, so the
// documents can be checked without running any component. Every component is
// optional: a missing one removes or zeroes its keys and never makes the request
// fail.
//
// - BuildHealth: the health object ("/health", "/v1/health"). Top-level keys in
//   ascending byte order; "pairingCode" only with a configuration store and when
//   `showPairingCode` is set; "queue" only with a job store; "printerCount" only when
//   the printer cache holds a list; the LAN URL lists are null when the computer has
//   no LAN IPv4 address, when the plain listener listens on none of them, or when
//   `showPairingCode` is not set; "lanShareBlocked" (the text of `port_conflict`, for
//   every caller) only while another account's program holds the agent's port.
//   "features": kFeatures, in that order, for every caller.
//   "attention" (for the same callers as the pairing code): {"failedJobs": the jobs
//   that ended without printing (jobs::NeedsAttention: failed, or cancelled, aborted,
//   refused or gone in their print queue) not yet retried, cancelled or seen in the
//   status page's Jobs view (`unseen_failed_jobs`; 0 without a job store),
//   "printers": [{"id", "name", "reasons", "words"}] for each printer whose listing
//   entry reports a reason in printer::NeedsAttention, with only those reasons, in
//   listing order, and "words" those reasons in words ("Out of paper, a door is open"),
//   "waitingJobs": the jobs waiting for a network printer (still counted as
//   "processing" under "queue"), "waitingPrinters": [{"address", "reasons", "message",
//   "jobs"}] for each network printer they wait for, by address}.
// - BuildSupport: the support object ("/v1/support"): {"failedJobs": the most recent
//   failed jobs, newest first, at most kSupportFailedJobs, each {"id", "printer",
//   "error", "time"}, "log": the log tail with every pairing code replaced by
//   "(redacted)"}. No payload, token or pairing code goes into it.
// - BuildDiagnostics: the diagnostics object ("/v1/diagnostics"), keys in ascending
//   byte order, with the two self-checks "printer enumeration" and "durable job
//   store". A fall-back job store fails the second check, whose "message" then says
//   so (FallbackStoreMessage).
// - showPairingCode: the one rule for handing out the pairing code and the LAN
//   URLs: the code is for the user to read and type, so only this user's loopback
//   peers get it, and of those only the user's own programs (no "Origin": the tray),
//   the agent's own page (IsOwnOrigin) and the pages of the start-up origin list (the
//   maker's web applications, PLOVEX_AGENT_ALLOWED_ORIGINS). Never "null", never
//   another page of this computer (another port of localhost), never an origin that
//   is trusted only because it paired once: a page that read the code could pair
//   itself without the user. A device on the LAN pairs with the code the user reads
//   on this computer.
//
// Thread safety: pure functions over values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/origin_policy.h"
#include "common/json.h"
#include "common/os_info.h"
#include "config/pair_throttle.h"
#include "http/message.h"
#include "jobs/job.h"
#include "printer/printer.h"

namespace plovex::agent {

// The operating system this build runs on, as health and diagnostics report it.
inline constexpr const char* kPlatform = kOSName;

inline constexpr char kAgentName[] = "plovex-print-agent";

// What this agent offers beyond the first API (pairing, printers, jobs, health), as
// health's "features" lists it, so that a web app can adapt to older agents. A name
// is never removed or given another meaning; each is documented in the API
// reference ("x-features" of health's "features").
inline constexpr std::string_view kFeatures[] = {
    "events",                 // GET /v1/events, resumed with Last-Event-ID
    "printer-details",        // GET /v1/printers/{id}
    "printer-state",          // "state", "stateReasons", "accepting" of printers; "printer" events
    "job-queue-state",        // a job's "printer" member: its state in the print queue
    "jobs-newest",            // GET /v1/jobs?order=newest
    "job-title",              // a job's "title", its name in the print queue
    "attention",              // health's "attention" and POST /v1/jobs/seen
    "own-jobs",               // each paired app sees and controls only its own jobs
    "printing-system-state",  // 502 while the scheduler is away; "printers" events
    "printer-wait",           // jobs wait for a network printer ("waitForPrinterSeconds", "device")
    "printer-status",         // label and receipt printers are asked how they are ("device")
    "paired-apps",            // pairings with their client ids; DELETE /v1/pairings/{clientId}
    "printer-capabilities",   // each queue's own isRaw, contentTypes and mediaSizes, checked
    "sides",                  // a job's "sides": one- or two-sided printing
    "words",                  // "words" of jobs and printers: what people read
};

// Counts of the durable job store, written in this order under "queue".
using JobCounts = jobs::JobStats;

// What the configuration store contributes, read under its own lock.
struct StoreSnapshot {
  bool paired = false;             // IsPaired()
  int64_t client_count = 0;        // number of Pairings()
  bool lan_share_enabled = false;  // LanShareEnabled()
  std::string pairing_code;        // PairingCode()
  // The most recently paired client (Pairing()); both empty when nobody is paired.
  std::string last_client_id;
  std::string last_client_origin;
};

// Outcome of the printer cache's List for one diagnostics request.
struct PrinterListing {
  bool ok = false;
  int64_t count = 0;  // printers listed (0 when !ok)
  std::string error;  // the listing error's text (empty when ok)
};

// A printer that needs a person (paper, jam, door...), from its listing entry.
struct PrinterAttention {
  std::string id;
  std::string name;
  std::vector<std::string> reasons;
  std::string words;  // the reasons in words

  friend bool operator==(const PrinterAttention&, const PrinterAttention&) = default;
};

// The printer's state reasons that need a person (printer::NeedsAttention), with
// their words; nothing when none does.
std::optional<PrinterAttention> AttentionOf(const printer::Info& info);

inline constexpr size_t kSupportFailedJobs = 20;
inline constexpr size_t kSupportLogLines = 200;

struct HealthInputs {
  std::string listen;  // the plain listener's address (config.Address)
  // Why LAN sharing is blocked (Server::port_conflict); empty when it is not.
  std::string port_conflict;
  bool fixed_token = false;            // a fixed token is configured (config.Token non-empty)
  bool show_pairing_code = false;      // showPairingCode() for this request
  std::optional<StoreSnapshot> store;  // absent without a configuration store
  std::optional<JobCounts> queue;      // absent without a job store (Stats())
  int64_t unseen_failed_jobs = 0;      // the job store's UnseenFailed()
  // The network printers jobs wait for: address, why (reasons, in words) and how many.
  struct WaitingPrinter {
    std::string address;
    std::vector<std::string> reasons;
    std::string message;
    int64_t jobs = 0;
  };
  std::vector<WaitingPrinter> waiting_printers;
  // The job store's file when it is a fall-back one (not durable); empty otherwise.
  std::string job_store_fallback;
  std::optional<int64_t> printer_count;             // size of the list Peek() reported, if any
  std::vector<PrinterAttention> printer_attention;  // from the same list
  std::vector<std::string> lan_ipv4s;               // current LAN IPv4 addresses (may be empty)
  // The pull status object (PullStatus); absent while pulling is not configured.
  std::optional<json::Value> relay;
  // Diagnostics only: the printer cache's List for this request. Absent without a
  // printer cache, which reports as a failed listing.
  std::optional<PrinterListing> listing;
};

// True when the caller of `req` (a loopback peer of this user, IsLocalSameUserPeer)
// with this "Origin" value (empty when the header is absent) may see the pairing code
// and the LAN URLs.
bool ShowPairingCode(const OriginPolicy& policy, const http::Request& req, std::string_view origin);

// The pairing throttle's bucket for a caller: its own for each peer that is not this
// user's loopback (a LAN device as the server identifies it, Request::peer_id, or
// another local account); on this user's loopback one for the callers
// `showPairingCode` admits (the user's own apps, marked `own`) and one for every
// other Origin (pages of any site, and pages on other ports of this computer).
config::PairBucket PairBucketFor(const OriginPolicy& policy, const http::Request& req,
                                 std::string_view origin);

// "http://<ip>:<port>" for each address the plain listener `listen` listens on: all
// of them for a wildcard host ("0.0.0.0", "::", none), only its own for an address of
// the list, none otherwise (127.0.0.1: LAN devices cannot reach it); the port taken
// from `listen` ("9419" when it has none). "https://<ip>:9443" for each address.
std::vector<std::string> LanHttpURLs(const std::vector<std::string>& ips, std::string_view listen);
std::vector<std::string> LanHttpsURLs(const std::vector<std::string>& ips);
// The list as a JSON array, or null when it is empty.
json::Value ListOrNull(std::vector<std::string> items);

// The "durable job store" check's message while a fall-back store is in use.
std::string FallbackStoreMessage(std::string_view path);

json::Value BuildHealth(const HealthInputs& in);
// `failed`: the job store's "failed" records (any order); `log_tail`: log lines.
json::Value BuildSupport(std::vector<jobs::JobRecord> failed,
                         const std::vector<std::string>& log_tail);
json::Value BuildDiagnostics(const HealthInputs& in);

}  // namespace plovex::agent
