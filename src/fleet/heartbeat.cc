/*
 * Fills a heartbeat from the platform values, then the printer list or its error, then the job
 * data, with error texts passing through SanitizeError.
 */
#include "fleet/heartbeat.h"

#include "fleet/cloud_url.h"

namespace plovex::fleet {

HeartbeatRequest BuildHeartbeat(const Result<std::vector<printer::Info>>& printers,
                                const std::optional<jobs::JobStats>& queue,
                                std::string_view last_failed_error) {
  PlatformInfo platform = ThisPlatform();
  HeartbeatRequest hb;
  hb.version = platform.version;
  hb.platform = platform.platform;
  hb.architecture = platform.architecture;
  hb.os_version = platform.os_version;
  if (printers.ok()) {
    hb.printers.total = static_cast<int64_t>(printers->size());
    // Created before the loop, so an empty printer list sends empty count objects, not null ones.
    // A printer with types pdf and raw adds one to both counts, so the counts can add up to more
    // than the total.
    hb.printers.by_type.emplace();
    hb.printers.by_media_size.emplace();
    for (const printer::Info& info : *printers) {
      for (const std::string& type : info.content_types) ++(*hb.printers.by_type)[type];
      for (const std::string& size : info.media_sizes) ++(*hb.printers.by_media_size)[size];
    }
  } else {
    hb.last_error = SanitizeError(printers.status().message());
  }
  if (queue) hb.queue = *queue;
  if (!last_failed_error.empty()) hb.last_error = SanitizeError(last_failed_error);
  return hb;
}

}  // namespace plovex::fleet
