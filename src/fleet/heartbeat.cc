#include "fleet/heartbeat.h"

#include "fleet/cloud_url.h"

namespace plovex::fleet {

HeartbeatRequest buildHeartbeat(const Result<std::vector<printer::Info>>& printers,
                                const std::optional<jobs::JobStats>& queue,
                                std::string_view last_failed_error) {
  PlatformInfo platform = ThisPlatform();
  HeartbeatRequest hb;
  hb.Version = platform.Version;
  hb.Platform = platform.Platform;
  hb.Architecture = platform.Architecture;
  hb.OSVersion = platform.OSVersion;
  if (printers.ok()) {
    hb.Printers.total = static_cast<int64_t>(printers->size());
    hb.Printers.byType.emplace();
    hb.Printers.byMediaSize.emplace();
    for (const printer::Info& info : *printers) {
      for (const std::string& type : info.ContentTypes) ++(*hb.Printers.byType)[type];
      for (const std::string& size : info.MediaSizes) ++(*hb.Printers.byMediaSize)[size];
    }
  } else {
    hb.LastError = sanitizeError(printers.status().message());
  }
  if (queue) hb.Queue = *queue;
  if (!last_failed_error.empty()) hb.LastError = sanitizeError(last_failed_error);
  return hb;
}

}  // namespace plovex::fleet
