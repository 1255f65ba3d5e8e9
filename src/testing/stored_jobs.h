#pragma once
// Test support: what a job store holds on disk ("jobs.json", and the journal and spool
// folder beside it), read from a copy of its files so that a running or killed
// agent's own files are never touched.
//
// Thread safety: each call stands alone.

#include <map>
#include <string>

#include "common/status.h"
#include "jobs/job.h"

namespace plovex::testing {

// The records of the store at `path` by id, each document inside as Base64 in its
// payload. Errors: the store does not open.
Result<std::map<std::string, jobs::JobRecord>> StoredJobs(const std::string& path);

}  // namespace plovex::testing
