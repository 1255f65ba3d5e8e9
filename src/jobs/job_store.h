#pragma once
// JobStore: every accepted print job, from acceptance until it is purged, held in
// memory and mirrored into one JSON file ("jobs.json") that is rewritten whole and
// atomically (WriteFileAtomic) after every change.
//
// File format: one object mapping each job id to its JobRecord, ids in ascending byte
// order, two-space indent, the JSON encoder's escapes, payloads inside, "{}" when
// empty, no final newline (exactly json::EncodeFile of that object).
//
// Durability: a change returns after a save that includes it, and that save's error,
// unless Update asks for less (Durability kNoWait, kBackground). A failed save leaves
// in memory; the file keeps its previous content until a later save succeeds.
// Saves are coalesced: while one save runs, further changes wait and are all written
// by the next single save. The file always holds a state the map had, and two saves
// never overlap. Reads (Get, List, Stats, ...) see changes whose save may still be
// running.
//
// Job states change only along the transitions of job.h:
// - Create: (none) -> queued, atomically with the existence test.
// - Update: processing's own writes, applied only while the stored status is still
//   the one the caller last saw; a cancellation or retry in between wins.
// - Cancel, Retry, ListRecoverable, Purge as documented below.
// Every time the store itself sets (Cancel, Retry, ListRecoverable) is strictly later
// than the record's previous UpdatedAt, so a status seen before such a change never
// equals the status after it.
//
// Thread safety: every operation is safe to call from any thread. Records go in and
// out as copies. No operation calls out of the store while holding its lock.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "common/time_format.h"
#include "jobs/job.h"

namespace plovex::jobs {

// Error texts of the store (exact).
inline constexpr std::string_view kErrAlreadyFinished = "job is already finished";
inline constexpr std::string_view kErrCannotRetry = "job cannot be retried";
// No record with that id (code kNotFound).
inline constexpr std::string_view kErrNotExist = "file does not exist";
// Update found the job no longer in the status the caller expected (code
// kFailedPrecondition; test with IsStateChanged).
inline constexpr std::string_view kErrStateChanged = "job state changed";

// True when `s` is Update's refusal because the stored status moved on (for example
// the job was cancelled or retried meanwhile).
bool IsStateChanged(const Status& s);

class JobStore;

// The bound on the payload text (Base64) the store keeps, over all records. When a
// change takes the store past it, the finished records that still hold a payload
// ("failed" and "cancelled"; a "completed" one holds none) are removed whole, oldest
// first (by UpdatedAt), until the store is within the bound again or none is left.
// A "queued" or "processing" record is never removed. 32 MiB keeps one full-size
// failed job for retry while bounding memory (each payload is held twice: record and
// file text) and what every save writes.
inline constexpr uint64_t kMaxStoredPayloadBytes = 32ull << 20;

// Opens the store for `path`: a missing file gives an empty store, an empty file too.
// A file that cannot be read or is not a valid jobs file is an error; the file is
// left untouched. Each record's key is its id: a job or status inside it that names
// another id, or none, takes the key. The directory is not created until the first save.
// `max_payload_bytes` replaces kMaxStoredPayloadBytes (tests).
Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path,
                                              uint64_t max_payload_bytes = kMaxStoredPayloadBytes);

class JobStore {
 public:
  // A payload text shared with the store: a job's payload (up to 22 MB of Base64) is
  // held once, by the store, and handed to processing without a copy.
  using Payload = std::shared_ptr<const std::string>;

  struct CreateResult {
    JobRecord record;      // the new record, or the existing one when !created; its
                           // job's payload_base64 is empty: the text is in `payload`
    Payload payload;       // the record's payload text (never null)
    bool created = false;  // false: a record with this id already existed
    Status status;         // when created: the save error (the record was removed)
    uint64_t run = 0;      // the record's run number (see below)
  };
  struct Recovered {
    JobRecord record;  // as in CreateResult: the payload text is in `payload`
    Payload payload;
    uint64_t run = 0;
  };
  // Whether a change waits for the save that writes it.
  // kWait: returns after a save that includes the change. kNoWait: the save in
  // progress writes it, or this call saves when none is in progress. kBackground: as
  // kNoWait, but when no save is in progress the save is posted through
  // SetBackgroundSaves instead of made by this call.
  enum class Durability { kWait, kNoWait, kBackground };

  // Run numbers: every change that needs a new processing run (Create, Retry,
  // ListRecoverable) gives the record a new run number, unique in this store's
  // life and never written to the file. Cancel reports the run it cancelled, so the
  // caller stops exactly that run and never a newer one started by a retry.

  ~JobStore();
  JobStore(const JobStore&) = delete;
  JobStore& operator=(const JobStore&) = delete;

  const std::string& path() const { return path_; }

  // Accepts `job` (copies as given; normalising them is the caller's business): if no
  // record has job.id, stores a new record (status id = job id, "queued", no error,
  // UpdatedAt now, attempts 0, not cancelled) and saves. If one exists, nothing
  // changes and that record is returned. The test and the insertion are one step, so
  // of two simultaneous calls with one new id exactly one has created = true.
  // When the save fails the new record is removed again before Create returns (and
  // a simultaneous Create of the same id waits for that outcome), so a job the file
  // does not hold is never reported as accepted.
  // The job's payload text is moved into the store, not copied.
  CreateResult Create(Job job);

  // Processing's write. Applies `record.status` (its id forced to the job id) and
  // `record.attempts` to the stored record of `record.job.id` only if the stored
  // status equals `expected` (state and UpdatedAt) and the change of state is one
  // processing may make (IsProcessingTransition). The stored job and cancelled flag
  // are kept. Errors: kErrNotExist (kNotFound) when there is no record;
  // kErrStateChanged when the stored status is not `expected` (nothing changed);
  // kInvalidArgument for a change processing may not make (nothing changed);
  // A change to "completed" also empties the stored payload (a completed job cannot
  // be retried, so its document is not kept; the file keeps the key, as "").
  // otherwise the save error, the change being applied in memory. With kNoWait and
  // kBackground the call does not wait for a save that is already running (see
  // Durability).
  Status Update(const JobRecord& record, const JobStatus& expected,
                Durability durability = Durability::kWait);

  // Where kBackground changes are saved when no save is in progress: `post` runs the
  // task it is given on another thread, and must run it even when it is shutting down
  // (the store has to outlive it). Without it (or after SetBackgroundSaves(nullptr))
  // the changing thread saves, as for kNoWait.
  void SetBackgroundSaves(std::function<void(std::function<void()>)> post);

  // Copy of the record (its payload included), or nullopt.
  std::optional<JobRecord> Get(std::string_view id) const;
  // The record's status alone, or nullopt: no copy of the payload.
  std::optional<JobStatus> StatusOf(std::string_view id) const;

  // Records in ascending byte order of job id, skipping those whose state differs
  // from a non-empty `state` or whose client id differs from a non-empty `client_id`
  // (exact comparisons); at most `limit` records when limit > 0.
  std::vector<JobRecord> List(std::string_view state, std::string_view client_id,
                              int64_t limit) const;

  // Error text of the "failed" record with a non-empty error and the latest UpdatedAt
  // (among equal times, the first in id order); empty when there is none.
  std::string LastFailedError() const;

  // Counts by state; a record with an unknown state counts only in total. Kept up to
  // date by every change, so reading them never waits for the store's lock (health
  // reads them on the listener's threads).
  JobStats Stats() const;

  // Start-up recovery: every "queued" or "processing" record that has had no run in
  // this store's life (it was read from the file and neither retried nor recovered
  // since) becomes "queued" with UpdatedAt now (attempts, cancelled flag, error and
  // job kept); returns copies in ascending id order, each with its new run number.
  // Jobs accepted meanwhile keep their own run, so recovery may come after the first
  // submissions. Saves; a save error is ignored.
  std::vector<Recovered> ListRecoverable();

  // Removes every "completed", "failed" or "cancelled" record whose UpdatedAt is
  // before `cutoff`, then saves (also when nothing was removed); returns the save
  // error.
  Status Purge(SystemTime cutoff);

  // "queued", "processing" or "cancelled": sets the cancelled flag, state
  // "cancelled", UpdatedAt now; saves; returns the changed record, or the save error.
  // Errors: kErrNotExist (kNotFound); kErrAlreadyFinished for "completed" or
  // "failed" (record unchanged). `run` (optional) receives the run number the
  // record had when it was cancelled.
  Result<JobRecord> Cancel(std::string_view id, uint64_t* run = nullptr);

  // "failed" or "cancelled": state "queued", error cleared, UpdatedAt now, attempts
  // 0, cancelled flag cleared, a new run number (into `run`); saves; returns the
  // changed record. A failed save undoes the retry and returns the save error.
  // Errors: kErrNotExist (kNotFound); kErrCannotRetry for any other state.
  Result<JobRecord> Retry(std::string_view id, uint64_t* run = nullptr);

 private:
  friend Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path,
                                                       uint64_t max_payload_bytes);
  friend std::string EncodeJobsFile(const std::vector<JobRecord>& records);

  // A record with its file form kept between saves. The payload text is held once,
  // in `payload`, shared by the file text and by processing; the record's own
  // payload_base64 stays empty. The encoded job is made once at acceptance, as the
  // text around the payload; a change of status re-encodes only the small rest of the
  // record. The file text of the member is key + head + job_head + payload +
  // job_tail + tail (payload left out when it is not spliced); saves copy these
  // pointers under the lock and write the text outside it.
  struct Entry {
    JobRecord record;
    std::shared_ptr<const std::string> key;       // `  "id": `
    std::shared_ptr<const std::string> head;      // record text before the job (shared)
    std::shared_ptr<const std::string> job_head;  // encoded job up to the payload text
    Payload payload;                              // the payload text (never null)
    bool spliced = true;  // false: job_head holds the whole job (payload escaped)
    std::shared_ptr<const std::string> job_tail;  // encoded job after the payload text
    std::shared_ptr<const std::string> tail;      // record text after the job
    uint64_t run = 0;                             // run number (not stored)
    bool creating = false;                        // Create's first save is running
  };

  JobStore(std::string path, uint64_t max_payload_bytes);

  Status load();
  // The entry of `record` stored under `id`, all of its file text encoded; the
  // payload text is moved out of the record.
  static Entry MakeEntry(const std::string& id, JobRecord record);
  // The record of `entry` with its payload text (a copy).
  static JobRecord WithPayload(const Entry& entry);
  // Appends the file pieces of `entry`, in order.
  static void AppendPieces(const Entry& entry,
                           std::vector<std::shared_ptr<const std::string>>* pieces);
  // Re-encodes the tail of `entry` from its record (after a change of status).
  static void EncodeStatus(Entry* entry);
  // Counts a change: call after changing records_ (it also applies the payload
  // bound); returns its change number.
  uint64_t ChangedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Removes the oldest finished records holding a payload while the store is past
  // the payload bound.
  void TrimLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts the records by state into stats_.
  void RecountLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until a save covering change `change` has finished (running it if no save
  // is in progress), releasing `lock` while the file is written. Returns OK when the
  // change is in the file, else the error of the save that covered it.
  Status SaveLocked(uint64_t change) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Now, made strictly later than `previous`.
  static SystemTime NowAfter(SystemTime previous);

  const std::string path_;
  const uint64_t max_payload_bytes_;

  mutable Mutex mu_;
  std::map<std::string, Entry, std::less<>> records_ GUARDED_BY(mu_);
  uint64_t changes_ GUARDED_BY(mu_) = 0;    // number of changes made to records_
  uint64_t attempted_ GUARDED_BY(mu_) = 0;  // changes covered by the last finished save
  uint64_t durable_ GUARDED_BY(mu_) = 0;    // changes covered by the last successful save
  // Latest kNoWait change; saves go on until it is covered.
  uint64_t unwaited_ GUARDED_BY(mu_) = 0;
  uint64_t last_run_ GUARDED_BY(mu_) = 0;   // last run number given
  Status last_save_error_ GUARDED_BY(mu_);  // result of the last finished save
  // A save is writing the file (mu_ released meanwhile).
  bool saving_ GUARDED_BY(mu_) = false;
  // SetBackgroundSaves' function, and whether a save posted through it has yet to
  // start.
  std::function<void(std::function<void()>)> post_save_ GUARDED_BY(mu_);
  bool save_posted_ GUARDED_BY(mu_) = false;
  CondVar save_done_;  // signalled when a save finishes

  mutable Mutex stats_mu_ ACQUIRED_AFTER(mu_);
  JobStats stats_ GUARDED_BY(stats_mu_);  // the counts of records_ (RecountLocked)
};

// Exposed for tests and the benchmark: the exact file text json::EncodeFile would give
// for the map of `records` (ascending id order).
std::string EncodeJobsFile(const std::vector<JobRecord>& records);

}  // namespace plovex::jobs
