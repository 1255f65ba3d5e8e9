#pragma once
// JobStore: every accepted print job, from acceptance until it is purged, held in
// memory and kept on disk as a snapshot ("jobs.json") and a journal of the changes
// made since that snapshot ("jobs.journal" beside it: the file name with ".json"
// replaced, or ".journal" appended; mode 0600).
//
// Snapshot format: the jobs file of every record (jobs_file.h), written whole and
// atomically (WriteFileAtomic).
//
// Documents: a job's document (its payload, decoded) is written once, when the job is
// accepted. A small one (up to max_held_document_bytes: every receipt and label) is
// held in memory and written inside the job's record, as Base64 in "payloadBase64",
// by the save that records the job. A larger one goes into a file of its own in the
// spool folder beside the snapshot ("jobs.spool": the file name with ".json" replaced,
// or ".spool" appended; see spool.h), synced by that same save, and the records name
// it ("spool", with an empty "payloadBase64"). Every snapshot holds the held
// documents inside; the one written at a stop (Fold) holds the spool's documents
// inside too, and names no spool file, so that the file alone is the store (a spool
// file that cannot be read is left out of it: its record keeps the name). A document
// is dropped once a save has recorded that no record needs it (a completed job's, or
// a removed record's); spool files no record refers to are removed at opening.
//
// How changes reach the disk: a save appends one record per changed job to the journal
// (journal_format.h) and syncs it once (group commit: every change made before the
// save started shares that one sync), so a change costs about its own size whatever
// the store holds. A record carries its held document until a save has written it;
// later changes of that record are journaled without it ("S"). When the journal has
// grown past the size of the snapshot a fold would write (plus fold_slack_bytes), the
// next save writes a new snapshot and starts a fresh journal instead (posted through
// SetBackgroundSaves when set), so each record is rewritten a bounded number of times.
// Fold() does it on demand (at a stop). A store opened without a journal starts one
// beside "jobs.json" as it is; one given small_store_bytes rewrites "jobs.json" whole
// at every save while its text is below that, and keeps no journal.
//
// Opening: "jobs.json" is read; a journal whose header names it is replayed in order;
// a torn or damaged record ends the replay (it and anything after it are dropped and
// logged; the store opens). A journal that names another snapshot (a fold was
// interrupted after writing "jobs.json") is older than the snapshot and is ignored.
// Documents inside the files are held again, or written into the spool when large; a
// record whose spool file is missing, or whose document is not valid Base64, keeps
// no document (logged).
// After a replay of at least one record the store folds at once.
//
// Durability: a change returns after a save that includes it, and that save's error,
// unless Update asks for less (Durability kNoWait, kBackground). A failed save leaves
// the change in memory; the disk keeps its previous state until a later save succeeds
// (the next save after a failure is a snapshot). Saves are coalesced: while one save
// runs, further changes wait and are all written by the next single save. The disk
// always holds a state the map had, and two saves never overlap. Reads (Get, List,
// Stats, ...) see changes whose save may still be running.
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
// Changes are reported to the change observer (SetChangeObserver), one call per
// change of a record's state or printer side, in the order the changes were made.
//
// Thread safety: every operation is safe to call from any thread. Records go in and
// out as copies. No operation calls out of the store while holding its lock.

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/status.h"
#include "common/thread_annotations.h"
#include "common/time_format.h"
#include "jobs/job.h"
#include "jobs/jobs_file.h"
#include "jobs/spool.h"
#include "jobs/store_recovery.h"
#include "jobs/store_writer.h"

namespace plovex::jobs {

// Error texts of the store (exact).
inline constexpr std::string_view kErrAlreadyFinished = "job is already finished";
inline constexpr std::string_view kErrCannotRetry = "job cannot be retried";
// Retry of a job whose document the payload bound dropped (see kMaxStoredPayloadBytes).
inline constexpr std::string_view kErrNoDocument =
    "job cannot be retried: its document is no longer kept";
// No record with that id (code kNotFound).
inline constexpr std::string_view kErrNotExist = "file does not exist";
// Update found the job no longer in the status the caller expected (code
// kFailedPrecondition; test with IsStateChanged).
inline constexpr std::string_view kErrStateChanged = "job state changed";
// Create refused a new job because the jobs waiting or printing already hold
// max_queued_jobs jobs or max_queued_payload_bytes of documents.
inline constexpr std::string_view kErrQueueFull = "job queue is full";

// True when `s` is Update's refusal because the stored status moved on (for example
// the job was cancelled or retried meanwhile).
bool IsStateChanged(const Status& s);

class JobStore;

// The bound on the documents (decoded bytes) the finished records keep ("failed" and
// "cancelled"; a "completed" one only while its print queue still has it). When a
// change takes them past it, those records are removed whole, oldest first (by
// UpdatedAt), until they are within the bound again; one log line per change says how
// many. A record whose printer side has not ended (the print queue still has the job,
// and it is still followed) is never removed: only when such records alone are past
// the bound do their documents go, oldest first, their records staying (saved without
// the document, its spool file removed after that save; a later Retry of one is
// refused with kErrNoDocument). A "queued" or "processing" record is never removed,
// and its document is not counted here (the queue's bounds below hold those), so a
// backlog never takes the finished records with it.
// 32 MiB keeps two full-size failed jobs for retry while bounding the spool and what
// the snapshot at a stop holds.
inline constexpr uint64_t kMaxStoredPayloadBytes = 32ull << 20;

// The bounds on the jobs waiting or printing ("queued" and "processing"): their
// number and their documents (decoded bytes). Create refuses a new job past either.
inline constexpr int64_t kMaxQueuedJobs = 10000;
inline constexpr uint64_t kMaxQueuedPayloadBytes = 256ull << 20;
// Documents up to this size (decoded) are held in memory and written inside their
// records; larger ones go to the spool folder.
inline constexpr uint64_t kMaxHeldDocumentBytes = 64u << 10;

struct JobStoreOptions {
  uint64_t max_payload_bytes = kMaxStoredPayloadBytes;
  int64_t max_queued_jobs = kMaxQueuedJobs;
  uint64_t max_queued_payload_bytes = kMaxQueuedPayloadBytes;
  // While the file text (held documents included) is below this, every save rewrites
  // "jobs.json" whole and no journal is kept. 0, the agent's: the journal takes every
  // change from the first one, since a rewrite costs three syncs (the file, its
  // rename and the folder's names) where an append costs one.
  uint64_t small_store_bytes = 0;
  uint64_t max_held_document_bytes = kMaxHeldDocumentBytes;
  // The journal is folded once it is larger than the snapshot by this much.
  uint64_t fold_slack_bytes = 1u << 20;
};

// The journal's path for the snapshot at `path`: "x/jobs.json" -> "x/jobs.journal".
std::string JournalPath(const std::string& path);
// The spool folder's path for the snapshot at `path`: "x/jobs.json" -> "x/jobs.spool".
std::string SpoolPath(const std::string& path);

// Opens the store for `path`: a missing file gives an empty store, an empty file too.
// A file that cannot be read or is not a valid jobs file is an error; the file is
// left untouched. Each record's key is its id: a job or status inside it that names
// another id, or none, takes the key. The directory is not created until the first save.
// `max_payload_bytes` replaces kMaxStoredPayloadBytes (tests).
Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path,
                                              uint64_t max_payload_bytes = kMaxStoredPayloadBytes);
Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path,
                                              const JobStoreOptions& options);

class JobStore {
 public:
  // A job's document, read by processing as it prints: its bytes held in memory, or
  // its file in the spool folder. The file is never changed while it exists; it may
  // be removed once the record no longer needs it (see above), so a reader opens it
  // when it starts.
  struct Document {
    std::string path;                          // the spool file; empty: held, or none
    uint64_t size = 0;                         // bytes
    std::shared_ptr<const std::string> bytes;  // held; null: in `path`, or none
  };

  struct CreateResult {
    JobRecord record;      // the new record, or the existing one when !created; its
                           // job's payload_base64 is empty: the bytes are in `document`
    Document document;     // the record's document
    bool created = false;  // false: a record with this id already existed (or
                           // queue_full)
    // When created: the error of writing the job (its document or its save); nothing
    // was kept.
    Status status;
    uint64_t run = 0;  // the record's run number (see below)
    // No record with this id existed, but the queue was full: nothing was stored
    // (created false, status kErrQueueFull, record holds only the job's id).
    bool queue_full = false;
  };
  struct Recovered {
    JobRecord record;  // as in CreateResult: the bytes are in `document`
    Document document;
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
  // The job's payload (Base64, checked by the caller) is decoded into its document:
  // held and written inside the record by its save, or (large) a spool file synced by
  // that save; an undecodable payload is an error (kInvalidArgument) and nothing is
  // kept.
  // A new id meeting a full queue (see kMaxQueuedJobs) is refused with queue_full.
  CreateResult Create(Job job);

  // Writes a new snapshot of every record ("jobs.json", documents inside) and starts
  // an empty journal; returns the write's error. Called at a stop, so that the file
  // alone holds the store. A spool file that cannot be read is left out (logged, its
  // record keeps the file's name; the next Fold tries again). Nothing is written when
  // the files already hold exactly that (a store never saved nor changed since such a
  // snapshot).
  Status Fold();

  // Processing's write. Applies `record.status` (its id forced to the job id) and
  // `record.attempts` to the stored record of `record.job.id` only if the stored
  // status equals `expected` (state and UpdatedAt) and the change of state is one
  // processing may make (IsProcessingTransition). The stored job and cancelled flag
  // are kept. Errors: kErrNotExist (kNotFound) when there is no record;
  // kErrStateChanged when the stored status is not `expected` (nothing changed);
  // kInvalidArgument for a change processing may not make (nothing changed);
  // otherwise the save error, the change being applied in memory.
  // `record.printer` is stored with the status when it is set (a job handed to a
  // print queue); `record.device` replaces the stored one (processing's own copy
  // says what the network printer is doing). A change to "completed" also drops the stored
  // document, unless the record has a printer side that has not ended: such a job may still be
  // retried, so its document stays until SetPrinterSides records that the printer side completed.
  // With kNoWait and kBackground the call does not wait for a save that is already running (see
  // Durability).
  Status Update(const JobRecord& record, const JobStatus& expected,
                Durability durability = Durability::kWait);

  // Where kBackground changes are saved when no save is in progress: `post` runs the
  // task it is given on another thread, and must run it even when it is shutting down
  // (the store has to outlive it). Without it (or after SetBackgroundSaves(nullptr))
  // the changing thread saves, as for kNoWait.
  void SetBackgroundSaves(std::function<void(std::function<void()>)> post);

  // Called with a copy of a record (without its document) after each change of
  // its status or its printer side: Create (once the new record is saved), Update,
  // Cancel, Retry (and the undoing of a retry that was not saved), ListRecoverable
  // and SetPrinterSides. A record removed (Purge, the payload bound) is not reported, nor a
  // document dropped.
  // The copy is the record as it is when the change is reported. Calls come one at a
  // time, in the order of the changes, never with the store's lock held, on the
  // thread that made the change or on another thread changing the store at the same
  // time; `observer` must not block and must not change the store. nullptr: none.
  using ChangeObserver = std::function<void(const JobRecord&)>;
  void SetChangeObserver(ChangeObserver observer);

  // Records go out without their document: payload_base64 is empty.
  // Copy of the record, or nullopt.
  std::optional<JobRecord> Get(std::string_view id) const;
  // The record's status alone, or nullopt.
  std::optional<JobStatus> StatusOf(std::string_view id) const;
  // The record's document, read whole. Errors: kErrNotExist (kNotFound) when there is
  // no record; kNotFound also when it keeps no document; the read's error.
  Result<std::string> ReadDocument(std::string_view id) const;

  // Records in ascending byte order of job id, skipping those whose state differs
  // from a non-empty `state` or whose client id differs from a non-empty `client_id`
  // (exact comparisons) and those `caller` does not own (OwnedBy); at most `limit`
  // records when limit > 0.
  std::vector<JobRecord> List(std::string_view state, std::string_view client_id, int64_t limit,
                              const Caller& caller = Caller::ComputerOwner()) const;

  // The same records, newest first (by the later of UpdatedAt and the printer side's
  // updatedAt; equal times in ascending id order), at most `limit` when limit > 0: the
  // most recent `limit` of them.
  std::vector<JobRecord> ListNewest(std::string_view state, std::string_view client_id,
                                    int64_t limit,
                                    const Caller& caller = Caller::ComputerOwner()) const;

  // The printer addresses of the "tcp" jobs `caller` owns, as the jobs wrote them, each
  // with the content types sent to it.
  std::map<std::string, std::set<std::string>, std::less<>> TcpAddressesOf(
      const Caller& caller) const;

  // Error text of the "failed" record with a non-empty error and the latest UpdatedAt
  // (among equal times, the first in id order); empty when there is none.
  std::string LastFailedError() const;

  // Counts by state; a record with an unknown state counts only in total. Kept up to
  // date by every change, so reading them never waits for the store's lock (health
  // reads them on the listener's threads).
  JobStats Stats() const;
  // How many more jobs the queue takes now (max_queued_jobs less the jobs waiting or
  // printing; never negative). The payload bound may still refuse one of them.
  int64_t QueueRoom() const;

  // Records that ended without printing (NeedsAttention of job_words.h: "failed", or
  // cancelled, aborted, refused or gone in the print queue) not yet marked seen
  // (MarkSeen): the jobs still asking for the user's attention. Kept up to date like
  // Stats, never waits for the store.
  int64_t UnseenFailed() const;

  // Marks each listed record that needs attention as seen (JobRecord::seen); ids of other records,
  // of records already seen or of none are skipped. Saves when anything changed and
  // returns the number of records marked, or the save error (the marks then stay in
  // memory, as for any change).
  Result<int64_t> MarkSeen(const std::vector<std::string>& ids);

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

  // "queued", "processing" or "cancelled", or "completed" with a printer side that
  // has not ended (the caller cancels it in the print queue) or that the printing
  // system lost (IsPrinterSideGone: only this record changes): sets the cancelled
  // flag, state "cancelled", UpdatedAt now; saves; returns the changed record, or the
  // save error. Errors: kErrNotExist (kNotFound); kErrAlreadyFinished for "failed"
  // or any other "completed" (record unchanged). `run` (optional) receives the run number the
  // record had when it was cancelled.
  Result<JobRecord> Cancel(std::string_view id, uint64_t* run = nullptr);

  // "failed" or "cancelled", or "completed" whose printer side ended "aborted" or
  // "canceled": state "queued", error cleared, UpdatedAt now, attempts 0, cancelled
  // flag, printer side, device member and seen mark cleared, a new run number (into `run`); saves;
  // returns the changed record, and its document into `document` (optional). A failed save undoes
  // the retry and returns the save error.
  // Errors: kErrNotExist (kNotFound); kErrCannotRetry for any other state; kErrNoDocument for a
  // record that keeps no document (nothing changes).
  Result<JobRecord> Retry(std::string_view id, uint64_t* run = nullptr,
                          Document* document = nullptr);

  // The printer side of a record, or nullopt (no record, or none handed to a queue).
  std::optional<PrinterSide> PrinterOf(std::string_view id) const;

  // Ids of the records whose printer side has not ended, in ascending id order
  // (following resumes them at start-up).
  std::vector<std::string> ListUnendedPrinterSides() const;

  // Stores each given printer side in the record `id` names, when that record still
  // has a printer side with the same queue job id (others are skipped; the queue may
  // differ: a job moved to another queue). A side that
  // completed on a "completed" record drops the record's document. One save for all;
  // returns its error (nothing to change: OK, no save).
  struct PrinterSideChange {
    std::string id;
    PrinterSide side;
  };
  Status SetPrinterSides(const std::vector<PrinterSideChange>& changes);

 private:
  friend Result<std::unique_ptr<JobStore>> NewJobStore(const std::string& path,
                                                       const JobStoreOptions& options);

  using Entry = StoredJob;
  JobStore(std::string path, const JobStoreOptions& options);

  Status load();
  // The entry of `record` stored under `id`, its text encoded (the record's payload
  // text is not part of it).
  static Entry MakeEntry(const std::string& id, JobRecord record);
  // Create's answer when a record with `id` exists (nothing is stored) or the queue
  // has no room for a job with a document of `document_bytes`; nullopt: go on.
  std::optional<CreateResult> SettleCreateLocked(const std::string& id, uint64_t document_bytes)
      EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // The entry's document, or none.
  Document DocumentOf(const Entry& entry) const;
  // The size of the Base64 of the entry's held document (0: none held).
  static uint64_t HeldTextBytes(const Entry& entry);
  // `entry` (stored under `id`) as a file holds it, its text encoded when it has none;
  // `documents`: with its document inside.
  FileRecord FileRecordOf(const std::string& id, const Entry& entry, bool documents) const;
  // Encodes the text of `entry` (stored under `id`) after a change, and keeps it
  // unless the record is finished in a large store. Call between CountLocked's
  // removal and addition of the entry.
  void RefreshLocked(const std::string& id, Entry* entry) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Adds (or with remove, takes away) `entry` from the running totals: stats_,
  // text_bytes_, document_bytes_, queued_document_bytes_.
  void CountLocked(const Entry& entry, bool remove) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Notes `id` as changed for the next save.
  void MarkLocked(const std::string& id) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // One save of every change made so far (a snapshot or a journal append), run with
  // saving_ set; releases the lock while writing.
  Status SaveOnceLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Drops the document of `entry`: its file is removed after the next save.
  void DropDocumentLocked(Entry* entry) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Removes `entry`'s record from the totals and its document after the next save
  // (the caller erases it from records_).
  void ForgetLocked(const Entry& entry) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Counts a change: call after changing records_ (it also applies the document
  // bound); returns its change number.
  uint64_t ChangedLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // While the store is past the document bound: removes the oldest finished records
  // holding a document, then drops the documents of those still in a print queue
  // (see kMaxStoredPayloadBytes); queues the pass's log line.
  void TrimLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // What one pass of TrimLocked did, logged by LogTrim.
  struct TrimReport {
    uint64_t removed = 0;  // finished records removed
    uint64_t dropped = 0;  // documents dropped of records still in a print queue
  };
  void LogTrim(const TrimReport& report) const;
  // Counts the records by state into stats_.
  void RecountLocked() EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Waits until a save covering change `change` has finished (running it if no save
  // is in progress), releasing `lock` while the file is written. Returns OK when the
  // change is in the file, else the error of the save that covered it.
  Status SaveLocked(uint64_t change) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Now, made strictly later than `previous`.
  static SystemTime NowAfter(SystemTime previous);
  // Queues the report of a change of `entry` for the change observer.
  void NoticeLocked(const Entry& entry) EXCLUSIVE_LOCKS_REQUIRED(mu_);
  // Reports the queued changes and logs the trims' lines, unless another thread is
  // doing so (it reports them then). Called by every changing operation once it has
  // released the lock.
  void DeliverNotices() LOCKS_EXCLUDED(mu_);
  // Calls DeliverNotices when it goes: declared before an operation's lock, it runs
  // after that lock is released, on every way out.
  class NoticeScope {
   public:
    explicit NoticeScope(JobStore* store) : store_(store) {}
    ~NoticeScope() { store_->DeliverNotices(); }
    NoticeScope(const NoticeScope&) = delete;
    NoticeScope& operator=(const NoticeScope&) = delete;

   private:
    JobStore* const store_;
  };

  // Constant after construction.
  const std::string path_;
  const std::string journal_path_;
  const Spool spool_;
  const JobStoreOptions options_;

  // Used only by the thread that set saving_ (or by load), without the lock.
  StoreWriter writer_;

  mutable Mutex mu_;
  CondVar save_done_;  // signalled when a save finishes

  // Guarded by mu_: the records.
  std::map<std::string, Entry, std::less<>> records_ GUARDED_BY(mu_);
  uint64_t last_run_ GUARDED_BY(mu_) = 0;  // last run number given

  // Guarded by mu_: the save schedule.
  uint64_t changes_ GUARDED_BY(mu_) = 0;    // number of changes made to records_
  uint64_t attempted_ GUARDED_BY(mu_) = 0;  // changes covered by the last finished save
  uint64_t durable_ GUARDED_BY(mu_) = 0;    // changes covered by the last successful save
  // Latest kNoWait change; saves go on until it is covered.
  uint64_t unwaited_ GUARDED_BY(mu_) = 0;
  Status last_save_error_ GUARDED_BY(mu_);  // result of the last finished save
  // A save is writing the file (mu_ released meanwhile).
  bool saving_ GUARDED_BY(mu_) = false;
  // SetBackgroundSaves' function, and whether a save or a fold posted through it has
  // yet to start.
  std::function<void(std::function<void()>)> post_save_ GUARDED_BY(mu_);
  bool save_posted_ GUARDED_BY(mu_) = false;
  bool fold_posted_ GUARDED_BY(mu_) = false;
  // Ids changed since the last save began.
  std::set<std::string, std::less<>> dirty_ GUARDED_BY(mu_);
  bool need_snapshot_ GUARDED_BY(mu_) = false;    // the next save writes a snapshot
  bool fold_wanted_ GUARDED_BY(mu_) = false;      // the journal outgrew the snapshot
  bool stop_fold_ GUARDED_BY(mu_) = false;        // the next snapshot holds documents
  uint64_t snapshot_change_ GUARDED_BY(mu_) = 0;  // changes the last snapshot covers
  // The last snapshot holds every document inside (and names no spool file).
  bool snapshot_holds_documents_ GUARDED_BY(mu_) = true;
  // Spool files to remove once the next save has succeeded (no record on disk will
  // then name them), and the open files of documents written since the last save
  // began, which the next save syncs (with the spool folder) before its records.
  std::vector<std::string> doomed_ GUARDED_BY(mu_);
  std::vector<int> unsynced_documents_ GUARDED_BY(mu_);

  // Guarded by mu_: the totals the limits are checked against.
  uint64_t text_bytes_ GUARDED_BY(mu_) = 0;             // size of a snapshot while running
  uint64_t document_bytes_ GUARDED_BY(mu_) = 0;         // documents of all records
  uint64_t queued_document_bytes_ GUARDED_BY(mu_) = 0;  // of "queued"/"processing"

  // Guarded by mu_: the change notices.
  ChangeObserver observer_ GUARDED_BY(mu_);
  std::deque<JobRecord> notices_ GUARDED_BY(mu_);         // changes not yet reported
  std::vector<TrimReport> trim_reports_ GUARDED_BY(mu_);  // trims not yet logged
  bool notifying_ GUARDED_BY(mu_) = false;                // a thread is reporting them

  // Guarded by stats_mu_ (taken after mu_ or alone): what health reads without waiting
  // for mu_.
  mutable Mutex stats_mu_ ACQUIRED_AFTER(mu_);
  JobStats stats_ GUARDED_BY(stats_mu_);             // the counts of records_ (CountLocked)
  int64_t unseen_failed_ GUARDED_BY(stats_mu_) = 0;  // "failed" records not seen
};

}  // namespace plovex::jobs
