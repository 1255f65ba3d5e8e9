#pragma once
// The content of one heartbeat, from what the agent knows at the moment.
//
// buildHeartbeat: the platform values of this build; with a printer list, "total" and
// the counts per content type and per media size; without one (`printers` an error),
// total 0, both count objects null and the cleaned error as "last_error"; the job
// counts when there is a job store (zeros without); the cleaned text of the failed
// job updated last, when there is one, as "last_error" in place of a printer error.
//
// Thread safety: pure function.

#include <optional>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "fleet/cloud_records.h"
#include "jobs/job.h"
#include "printer/printer.h"

namespace plovex::fleet {

HeartbeatRequest BuildHeartbeat(const Result<std::vector<printer::Info>>& printers,
                                const std::optional<jobs::JobStats>& queue,
                                std::string_view last_failed_error);

}  // namespace plovex::fleet
