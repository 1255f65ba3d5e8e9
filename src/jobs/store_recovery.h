#pragma once
// Opening a job store's files: the records "jobs.json" holds, the changes of the
// journal that follows it replayed over them in order, and their documents settled
// (held in memory when small, in the spool folder otherwise).
//
// A journal follows the snapshot its header names (journal_format.h); one naming
// another snapshot (a fold was cut short after writing "jobs.json") is older than it
// and ignored. A damaged record ends the replay: it and everything after it are
// dropped and logged, never the store. Documents found inside the files are held
// again when at most max_held_document_bytes, else written into the spool (synced
// once for all); a record whose spool file is missing, or whose document is not valid
// Base64, keeps no document (logged); spool files no record names are removed.
//
// Thread safety: none; runs before the store is shared.

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "common/status.h"
#include "jobs/job.h"
#include "jobs/jobs_file.h"
#include "jobs/spool.h"

namespace plovex::jobs {

// A record as the store keeps it.
struct StoredJob {
  JobRecord record;  // its job's payload_base64 and its spool are empty
  // The document: held in memory (a small one), or the name of its file in the spool
  // folder; neither: none.
  std::shared_ptr<const std::string> held;
  std::string spool;
  // The record's text (naming `spool`), kept while the record may still change (and
  // for every record while the store is small); otherwise null, and made when a save
  // needs it. One allocation per record; saves share it under the lock and write it
  // outside.
  std::shared_ptr<const RecordText> text;
  // Its size with a held document's Base64 (a record not yet encoded: as in the file).
  uint64_t text_bytes = 0;
  uint64_t document_bytes = 0;  // size of the document
  uint64_t run = 0;             // run number (not stored)
  bool creating = false;        // Create's first save is running
  // The change that last set or dropped the document, and the last such change a
  // successful save wrote (records read at opening: 0 and 0, on disk already). While
  // they are equal a held document is on disk, and the record's changes are
  // journaled without it.
  uint64_t document_change = 0;
  uint64_t document_saved = 0;
};
using StoredJobMap = std::map<std::string, StoredJob, std::less<>>;

// False for a record whose document no change can need again: "completed" and not
// (or no longer) in a print queue that may yet abort it.
bool NeedsDocument(const JobRecord& record);

// What the files gave.
struct RecoveredStore {
  StoredJobMap records;
  // The header a journal following "jobs.json" as read has; empty: no such file.
  std::string snapshot_header;
  bool snapshot_names_spool = false;  // "jobs.json" names spool files
  bool journal_exists = false;
  bool journal_follows = false;  // its header names "jobs.json" as read
  bool journal_whole = false;    // it follows, and no damaged record was dropped
  uint64_t replayed = 0;         // records replayed
  uint64_t journal_good = 0;     // its bytes up to the end of the last good record
};

// Reads the store whose snapshot is `path` and journal `journal_path`, neither file
// larger than `max_file_bytes`. Errors: a snapshot that cannot be read (missing is
// none: no records) or is not a valid jobs file, a journal that cannot be read.
Result<RecoveredStore> RecoverStore(const std::string& path, const std::string& journal_path,
                                    const Spool& spool, uint64_t max_file_bytes,
                                    uint64_t max_held_document_bytes);

}  // namespace plovex::jobs
